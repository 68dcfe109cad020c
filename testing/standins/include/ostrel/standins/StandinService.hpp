#pragma once

#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/core/ServiceRuntime.hpp"
#include "ostrel/standins/CallObserver.hpp"

#include <string>

namespace OstrelIot::Standins {

// Common part of the stand-in services: the names of the service it stands
// in for, the start/stop lifecycle on an event loop of its own, and the
// calls it receives passed on to a test's observer, if any. A stand-in keeps
// no data: it answers like an empty service, or with what a test has set.
class StandinService : public ServiceBase {
public:
    void start(ConfigurationMap const& configuration) override;
    void stop() override;
    bool started() const override;
    std::string serviceName() const override { return name; }
    std::string serviceDisplayName() const override { return displayName; }
    std::string moduleName() const override { return module; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override;

    CallObserver* observer() const { return calls.get(); }

protected:
    StandinService(std::string name, std::string displayName, std::string module);

    Calls calls;

private:
    std::string const name;
    std::string const displayName;
    std::string const module;
    // The configuration of the current run is the whole "core" of a stand-in.
    ServiceRuntime<ConfigurationMap> runtime;
};

}  // namespace OstrelIot::Standins
