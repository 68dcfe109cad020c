#pragma once

#include "ostrel/broker/DefinitionChange.hpp"
#include "ostrel/web/Response.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

// The answer with a created list (ListAnswers::answerLater): its
// definitions where the service holds them, and what holds them there.
template <class Definition>
using ListAnswer = std::function<Web::Response(std::vector<Definition const*>, std::shared_ptr<void const>)>;

// The answer to a change of definitions once the service has it on disk:
// 400 refused (with its reason when it has one), 404 an update or removal of an id the service does not hold,
// 500 not saved; a create answers what it made (one object, or the array for a list, which `list` answers:
// ListAnswers::answerLater).
template <class Definition, class ToJson>
Web::Response changeResponse(DefinitionChangeResult<Definition>&& result,
                             typename DefinitionEdit<Definition>::Kind kind, ToJson toJson,
                             ListAnswer<Definition> const& list) {
    using Outcome = typename DefinitionChangeResult<Definition>::Outcome;
    using Kind = typename DefinitionEdit<Definition>::Kind;
    Web::Response response;
    if (result.outcome == Outcome::Refused) {
        response.refuse(400, result.reason.empty() ? std::string("the change was refused") : result.reason);
    } else if (result.outcome == Outcome::Unknown) {
        response.refuse(404, "not changed: no definition has that id");
    } else if (result.outcome == Outcome::NotSaved) {
        response.refuse(500, "the change could not be saved");
    } else if (kind != Kind::Create && kind != Kind::CreateSeveral) {
        response.answer(200);
    } else {
        try {
            shareMade(result);
            if (kind == Kind::Create) {
                response.answerJson(200, toJson(*result.made.at(0)).dump());
            } else {
                response = list(std::move(result.made), std::move(result.madeIn));
            }
        } catch (std::exception const&) {
            response.refuse(500, "the change was saved, but its answer could not be made");
        }
    }
    return response;
}

}  // namespace OstrelIot::TagEditorWebserver
