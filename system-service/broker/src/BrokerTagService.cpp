#include "ostrel/host/broker/BrokerTagService.hpp"

namespace OstrelIot::SystemService {

void BrokerTagService::writeTag(std::string const& tagId, TagValue const& value, std::uint64_t index,
                                std::optional<std::uint64_t> sessionId) {
    callAll([&](ITagService& target) { target.writeTag(tagId, value, index, sessionId); });
}

void BrokerTagService::writeTags(std::vector<WriteTagRequest> const& requests) {
    callAll([&](ITagService& target) { target.writeTags(requests); });
}

bool BrokerTagService::hasImport() { return false; }

std::vector<TagDefinition> BrokerTagService::import(std::string const&) { return {}; }

}  // namespace OstrelIot::SystemService
