/*
 * Proxy for reading cached tags and naming system tags, with its targets set by Broker::start.
 */
#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITagCacheService.hpp"

namespace OstrelIot::SystemService {

class BrokerTagCacheService : public BrokerServiceBase<ITagCacheService, ITagCacheService> {
public:
    // An empty optional means no session and differs from session id 0, so test it with has_value
    // and not by the number.
    std::vector<Tag> readAll(std::optional<std::uint32_t> const& sessionId) override;
    std::vector<Tag> read(std::optional<std::uint32_t> const& sessionId,
                          std::vector<std::string> const& tagIds) override;
    std::vector<Tag> readElements(std::optional<std::uint32_t> const& sessionId,
                                  std::vector<TagElements> const& elements) override;
    void setSystemTags(std::string const& owner, std::vector<std::string> const& tagIds) override;
};

}  // namespace OstrelIot::SystemService
