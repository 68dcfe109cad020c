#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot {

// A change of a service's definitions (tags, loggers) that is answered once
// the service's file of them holds it.
template <class Definition>
struct DefinitionEdit {
    enum class Kind { Create, CreateSeveral, Update, Remove };
    Kind kind = Kind::Create;
    // Create: one; CreateSeveral: any number; Update: one, named by its id.
    std::vector<Definition> definitions;
    // Remove: the id. Update whose body names a definition it could not be
    // read as (or one past the bounds): the id it names, with no definition.
    std::string id;
    // That update: why its body was refused (empty when there is nothing to
    // tell). Its owner answers Unknown for an id it does not hold, as it
    // does for a body that reads, and Refused with this otherwise: a client
    // learns that the definition is gone before what its body lacks.
    std::optional<std::string> refusal = {};
};

// The id an update names, whether or not its body could be read.
template <class Definition>
std::string const& updatedId(DefinitionEdit<Definition> const& edit) {
    return edit.definitions.empty() ? edit.id : edit.definitions.front().id;
}

// How such a change ended.
template <class Definition>
struct DefinitionChangeResult {
    // Refused: past the bounds, or a kind the service does not take (nothing
    // changed); NotSaved: the file could not be written, or the service is
    // not running (nothing changed), or the file holds the change but the
    // service could not put it in force (the service says what it keeps);
    // Unknown: an update or removal of an id the service does not hold
    // (nothing changed, nothing written): a client that changes or removes a
    // definition someone else removed must learn that its change went
    // nowhere.
    enum class Outcome { Done, Refused, NotSaved, Unknown };
    Outcome outcome = Outcome::NotSaved;
    // Done: the definitions as stored (those created with their new ids),
    // the removed one. A created list may come as `made` instead
    // (createdCopies, shareMade).
    std::vector<Definition> definitions;
    // Refused: why, in words that name fields and bounds, never text of the
    // definitions (the client is shown it); empty when there is nothing to
    // add to the refusal.
    std::string reason;
    // Done, a list created by a service that keeps the list it made: the
    // created definitions in that list, in place of copies in
    // `definitions`, and a share of what holds them. Copies of a list of
    // tens of thousands stayed beside the service's own until the caller's
    // answer was written.
    std::vector<Definition const*> made = {};
    std::shared_ptr<void const> madeIn = {};
};

// The created definitions of a result as `made` gives them, whichever way
// the service gave them: copies in `definitions` move into a list that
// `madeIn` holds.
template <class Definition>
void shareMade(DefinitionChangeResult<Definition>& result) {
    if (result.definitions.empty()) return;
    auto held = std::make_shared<std::vector<Definition> const>(std::move(result.definitions));
    result.definitions.clear();
    result.made.clear();
    result.made.reserve(held->size());
    for (auto const& definition : *held) result.made.push_back(&definition);
    result.madeIn = std::move(held);
}

// The created definitions of a result as copies, for a caller that keeps
// them.
template <class Definition>
std::vector<Definition> createdCopies(DefinitionChangeResult<Definition>&& result) {
    if (result.made.empty()) return std::move(result.definitions);
    std::vector<Definition> copies;
    copies.reserve(result.made.size());
    for (auto const* definition : result.made) copies.push_back(*definition);
    return copies;
}

template <class Definition>
using DefinitionChangeAnswer = std::function<void(DefinitionChangeResult<Definition>)>;

// The answer of a change refused for what its file would take (the file
// written past the bound it is read back with, ChangesOnDisk's `refused`).
template <class Definition>
std::function<void(std::string const&)> answerRefused(DefinitionChangeAnswer<Definition> done) {
    return [done = std::move(done)](std::string const& reason) {
        done({DefinitionChangeResult<Definition>::Outcome::Refused, {}, reason});
    };
}

// For a caller that is no loop: hands `start` an answer and waits for it. A
// change whose answer is dropped (its service stopped first) was not saved.
template <class Definition, class Start>
DefinitionChangeResult<Definition> waitForChange(Start&& start) {
    auto answered = std::make_shared<std::promise<DefinitionChangeResult<Definition>>>();
    auto result = answered->get_future();
    start(DefinitionChangeAnswer<Definition>(
        [answered](DefinitionChangeResult<Definition> done) { answered->set_value(std::move(done)); }));
    try {
        return result.get();
    } catch (std::future_error const&) {
        return {};
    }
}

}  // namespace OstrelIot
