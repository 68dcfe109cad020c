#pragma once

#include "ostrel/core/IService.hpp"

#include <memory>
#include <string>

namespace OstrelIot {

// The common base of the services: holds the broker through which the
// service reaches the others.
class ServiceBase : public IService {
public:
    std::string serviceDisplayName() const override { return serviceName(); }

    // Called once by the host, before the first start.
    void setBroker(std::shared_ptr<IBroker> const& newBroker) override {
        if (newBroker != broker) broker = newBroker;
    }

protected:
    std::shared_ptr<IBroker> broker;
};

}  // namespace OstrelIot
