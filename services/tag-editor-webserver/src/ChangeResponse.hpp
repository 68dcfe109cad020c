#pragma once

#include "ostrel/broker/DefinitionChange.hpp"
#include "ostrel/web/Response.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <utility>

namespace OstrelIot::TagEditorWebserver {

// The answer to a change of definitions once the service has it on disk:
// 400 refused (with its reason when it has one), 500 not saved; a create answers what it made (one object, or
// the array for a list).
template <class Definition, class ToJson>
Web::Response changeResponse(DefinitionChangeResult<Definition> const& result,
                             typename DefinitionEdit<Definition>::Kind kind, ToJson toJson) {
    using Outcome = typename DefinitionChangeResult<Definition>::Outcome;
    using Kind = typename DefinitionEdit<Definition>::Kind;
    Web::Response response;
    if (result.outcome == Outcome::Refused) {
        response.answer(400, result.reason);
    } else if (result.outcome == Outcome::NotSaved) {
        response.answer(500);
    } else if (kind != Kind::Create && kind != Kind::CreateSeveral) {
        response.answer(200);
    } else {
        try {
            if (kind == Kind::Create) {
                response.answer(200, toJson(result.definitions.at(0)).dump());
            } else {
                // Written one definition at a time: the tree of a list of
                // tens of thousands would take several times its text.
                std::string answer = "[";
                for (auto const& definition : result.definitions) {
                    if (answer.size() > 1) answer += ',';
                    answer += toJson(definition).dump();
                }
                answer += ']';
                response.answer(200, std::move(answer));
            }
        } catch (std::exception const&) {
            response.answer(500);
        }
    }
    return response;
}

}  // namespace OstrelIot::TagEditorWebserver
