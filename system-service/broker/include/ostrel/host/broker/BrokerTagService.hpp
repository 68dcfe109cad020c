#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/broker/TagDefinitionCheck.hpp"
#include "ostrel/broker/TagWriteCheck.hpp"

namespace OstrelIot::SystemService {

// Tag writes reach the tag cache and every driver. Import is a driver's own
// business and is never answered through the broker.
class BrokerTagService : public BrokerServiceBase<ITagService, ITagService>,
                         public ITagWriteCheck,
                         public ITagDefinitionCheck {
public:
    void writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                  std::optional<std::uint64_t> sessionId) override;
    bool writeTags(std::vector<WriteTagRequest> const& requests) override;
    // The verdict of the first target that refuses or holds the write
    // (ITagWriteCheck): one target owns a tag, the others take it as it is.
    WriteVerdict checkWrite(WriteTagRequest const& request) override;
    // The refusal of the first target that refuses the definition
    // (ITagDefinitionCheck): one target owns a tag.
    std::optional<std::string> refusedDefinition(TagDefinition const& definition) override;
    bool hasImport() override;
    std::vector<TagDefinition> import(std::string const& content) override;
};

}  // namespace OstrelIot::SystemService
