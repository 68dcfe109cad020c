#pragma once

#include <functional>
#include <future>
#include <memory>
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
    // Remove: the id.
    std::string id;
};

// How such a change ended.
template <class Definition>
struct DefinitionChangeResult {
    // Refused: past the bounds, or a kind the service does not take (nothing
    // changed); NotSaved: the file could not be written, or the service is
    // not running (nothing changed), or the file holds the change but the
    // service could not put it in force (the service says what it keeps).
    enum class Outcome { Done, Refused, NotSaved };
    Outcome outcome = Outcome::NotSaved;
    // Done: the definitions as stored (those created with their new ids),
    // the removed one; none for an update or removal of an unknown id.
    std::vector<Definition> definitions;
    // Refused: why, in words that name fields and bounds, never text of the
    // definitions (the client is shown it); empty when there is nothing to
    // add to the refusal.
    std::string reason;
};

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
