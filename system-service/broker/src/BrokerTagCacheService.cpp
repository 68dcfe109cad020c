#include "ostrel/host/broker/BrokerTagCacheService.hpp"

namespace OstrelIot::SystemService {

std::vector<Tag> BrokerTagCacheService::readAll(std::optional<std::uint32_t> const& sessionId) {
    return getAllVector([&](ITagCacheService& target) { return target.readAll(sessionId); });
}

}  // namespace OstrelIot::SystemService
