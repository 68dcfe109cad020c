/*
 * Implements the tag definition service without any storage. Each service method passes its name
 * and arguments to the inherited calls member, and those with a result return an empty default
 * unless a test has set another answer. Definitions that are set or created therefore never change
 * what the getters return.
 */
#pragma once

#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/standins/StandinService.hpp"

#include <memory>

namespace OstrelIot::Standins {

// Stands in for the tag definition store: holds no definitions and
// publishes nothing.
class TagDefinitionStoreStandin : public StandinService, public ITagDefinitionService {
public:
    static std::shared_ptr<IService> create() {
        // The constructor is private, so std::make_shared could not reach it; plain new works
        // because create is a member.
        return std::shared_ptr<TagDefinitionStoreStandin>(new TagDefinitionStoreStandin);
    }

    std::vector<TagDefinition> getTagDefinitions() override {
        return calls.answer("getTagDefinitions", std::vector<TagDefinition>{});
    }
    std::optional<TagDefinition> getTagDefinitionById(std::string const& id) override {
        return calls.answer("getTagDefinitionById", std::optional<TagDefinition>{}, id);
    }
    void setTagDefinitions(std::vector<TagDefinition> const& definitions) override {
        calls.call("setTagDefinitions", definitions);
    }
    void updateTagDefinition(TagDefinition const& definition) override {
        calls.call("updateTagDefinition", definition);
    }
    TagDefinition createTagDefinition(TagDefinition const& definition) override {
        // The default is a value-initialised TagDefinition, not a copy of the argument, so a
        // caller does not get its own fields echoed back.
        return calls.answer("createTagDefinition", TagDefinition{}, definition);
    }
    std::vector<TagDefinition> createTagDefinitions(std::vector<TagDefinition> const& definitions) override {
        return calls.answer("createTagDefinitions", std::vector<TagDefinition>{}, definitions);
    }
    void removeTagDefinition(std::string const& id) override { calls.call("removeTagDefinition", id); }

private:
    TagDefinitionStoreStandin() : StandinService("tag-definition-store", "telemetry-definitions", "Telemetry") {}
};

}  // namespace OstrelIot::Standins
