#pragma once

#include "ListAnswers.hpp"

#include "ostrel/core/ConverterHelper.hpp"
#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/LogText.hpp"

#include <spdlog/spdlog.h>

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

}  // namespace OstrelIot::TagEditorWebserver
