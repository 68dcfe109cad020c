#pragma once

#include "ListAnswers.hpp"

#include "ostrel/broker/DefinitionChange.hpp"
#include "ostrel/core/ConverterHelper.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/LogText.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <exception>
#include <string>

namespace OstrelIot::TagEditorWebserver {

// The definition of a change's body itself when it keeps to the bounds, else
// ListAnswers::Refused with the reason (the 400's body), which names the
// field and its bound; logged, naming the definition as `kind` `name`, within
// `lines`' limit (a client can send refusals as fast as it likes).
template <class Definition>
Definition const& withinBounds(Definition const& definition, char const* kind, std::string const& name,
                               LogRepeatLimiter& lines) {
    auto reason = DefinitionBounds::fault(definition);
    if (reason.empty()) return definition;
    if (auto const note = lines.admit("refused")) {
        spdlog::warn("tag-editor-webserver: {} {} refused: {}{}", kind, quotedForLog(name), reason, *note);
    }
    throw ListAnswers::Refused(reason);
}

// What `convert` reads from a change's body; a number that its member cannot
// hold ("arraySize" 4294967297) is ListAnswers::Refused with the member, the
// value and the range, rather than stored as another number.
template <class Convert>
auto readDefinition(Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (nlohmann::json::exception const& error) {
        if (auto reason = ConverterHelper::integerRefusal(error)) throw ListAnswers::Refused(*reason);
        throw;
    }
}

// The update of a parsed body: its definition as `read` gives it (read and
// kept to the bounds). A body that `read` refuses but that names an id (a
// text "id" within `maxIdBytes`) goes to the owner all the same, as that id
// with the refusal (DefinitionEdit::refusal), so that an id the owner does
// not hold is answered 404 before the body's other faults; a body without
// one, or with an id past its bound, is refused here (400).
template <class Definition, class Read>
DefinitionEdit<Definition> updateOf(nlohmann::json const& body, std::size_t maxIdBytes, Read&& read) {
    using Kind = typename DefinitionEdit<Definition>::Kind;
    try {
        return {Kind::Update, {read(body)}, {}};
    } catch (std::exception const& error) {
        auto const id = body.is_object() ? body.find("id") : body.end();
        if (id == body.end() || !id->is_string() || id->template get_ref<std::string const&>().size() > maxIdBytes) {
            throw;
        }
        auto const* refused = dynamic_cast<ListAnswers::Refused const*>(&error);
        return {Kind::Update, {}, id->template get<std::string>(), refused ? refused->what() : std::string{}};
    }
}

}  // namespace OstrelIot::TagEditorWebserver
