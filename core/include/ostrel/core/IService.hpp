#pragma once

#include "ostrel/core/TagValue.hpp"

#include <memory>
#include <string>

namespace OstrelIot {

class IBroker;

// How the host sees every service: it loads, configures, starts, stops and
// restarts them through this alone. start() returns nothing; whether the
// service runs is told by started().
class IService {
public:
    virtual ~IService() = default;

    virtual void start(ConfigurationMap const& configuration) = 0;
    // Returns once the service's worker thread has ended; the service may be
    // started again.
    virtual void stop() = 0;
    virtual bool started() const = 0;
    // Why the last start left the service stopped (a database it could not
    // open, say); empty while it runs, and where the service does not tell.
    virtual std::string startFailure() const { return {}; }
    virtual std::string serviceName() const = 0;
    virtual std::string serviceDisplayName() const = 0;
    virtual std::string moduleName() const = 0;
    virtual ConfigurationMap defaultConfig() const = 0;
    // Empty while the service is not started.
    virtual ConfigurationMap currentConfig() const = 0;
    virtual void setBroker(std::shared_ptr<IBroker> const& broker) = 0;
};

}  // namespace OstrelIot
