/*
 * Stands in for the tag definition service, for reads as well as changes; Broker::start sets its
 * targets.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"

namespace OstrelIot::SystemService {

class BrokerTagDefinitionStoreService : public BrokerServiceBase<ITagDefinitionService, ITagDefinitionService> {
public:
    std::vector<TagDefinition> getTagDefinitions() override;
    TagDefinitionList getTagDefinitionList() override;
    // An optional value-initialises to nullopt, so an answer taken through getFirst with no live
    // target looks the same as an unknown id.
    std::optional<TagDefinition> getTagDefinitionById(std::string const& id) override;
    void setTagDefinitions(std::vector<TagDefinition> const& definitions) override;
    void updateTagDefinition(TagDefinition const& definition) override;
    TagDefinition createTagDefinition(TagDefinition const& definition) override;
    std::vector<TagDefinition> createTagDefinitions(std::vector<TagDefinition> const& definitions) override;
    void removeTagDefinition(std::string const& id) override;
    // The outcome goes to done, as nothing is returned.
    void changeTagDefinitions(TagDefinitionEdit edit, TagDefinitionChangeAnswer done) override;
    void whenReadyForChanges(std::function<void()> ready) override;
};

}  // namespace OstrelIot::SystemService
