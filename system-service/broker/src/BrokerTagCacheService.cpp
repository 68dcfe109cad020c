#include "ostrel/host/broker/BrokerTagCacheService.hpp"

namespace OstrelIot::SystemService {

std::vector<Tag> BrokerTagCacheService::readAll(std::optional<std::uint32_t> const& sessionId) {
    return getAllVector([&](ITagCacheService& target) { return target.readAll(sessionId); });
}

void BrokerTagCacheService::setSystemTags(std::string const& owner, std::vector<std::string> const& tagIds) {
    callAll([&](ITagCacheService& target) { target.setSystemTags(owner, tagIds); });
}

}  // namespace OstrelIot::SystemService
