/*
 * Joins the tags of the live caches into one list, in load order, and passes system tags on to
 * each cache in turn. Without a cache the reads give an empty list.
 */
#include "ostrel/host/broker/BrokerTagCacheService.hpp"

namespace OstrelIot::SystemService {

// The session id is handed on as it came: an absent one stays absent and does not become session
// 0.
std::vector<Tag> BrokerTagCacheService::readAll(std::optional<std::uint32_t> const& sessionId) {
    return getAllVector([&](ITagCacheService& target) { return target.readAll(sessionId); });
}

std::vector<Tag> BrokerTagCacheService::read(std::optional<std::uint32_t> const& sessionId,
                                             std::vector<std::string> const& tagIds) {
    return getAllVector([&](ITagCacheService& target) { return target.read(sessionId, tagIds); });
}

std::vector<Tag> BrokerTagCacheService::readElements(std::optional<std::uint32_t> const& sessionId,
                                                     std::vector<TagElements> const& elements) {
    return getAllVector([&](ITagCacheService& target) { return target.readElements(sessionId, elements); });
}

void BrokerTagCacheService::setSystemTags(std::string const& owner, std::vector<std::string> const& tagIds) {
    callAll([&](ITagCacheService& target) { target.setSystemTags(owner, tagIds); });
}

}  // namespace OstrelIot::SystemService
