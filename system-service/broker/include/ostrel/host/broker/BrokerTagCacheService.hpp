#pragma once

#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITagCacheService.hpp"

namespace OstrelIot::SystemService {

class BrokerTagCacheService : public BrokerServiceBase<ITagCacheService, ITagCacheService> {
public:
    std::vector<Tag> readAll(std::optional<std::uint32_t> const& sessionId) override;
};

}  // namespace OstrelIot::SystemService
