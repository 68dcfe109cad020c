#pragma once

#include <functional>
#include <string>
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
    // not running (nothing changed).
    enum class Outcome { Done, Refused, NotSaved };
    Outcome outcome = Outcome::NotSaved;
    // Done: the definitions as stored (those created with their new ids),
    // the removed one; none for an update or removal of an unknown id.
    std::vector<Definition> definitions;
};

template <class Definition>
using DefinitionChangeAnswer = std::function<void(DefinitionChangeResult<Definition>)>;

}  // namespace OstrelIot
