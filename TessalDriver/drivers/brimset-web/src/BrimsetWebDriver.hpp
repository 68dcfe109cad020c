#pragma once

#include "ostrel/core/LogText.hpp"
#include "ostrel/driver/ConnectionThread.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "PLCConnector.hpp"

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace OstrelIot::DriverBrimsetWeb {

class LostAllConnectionsException : public std::runtime_error {
public:
    LostAllConnectionsException() : std::runtime_error("Lost connection to brimset") {}
};

// The variables of one application of the controller's IEC runtime as tags:
// every poll fetches all variables with their values in one request, a write
// looks the variable up and sends its new value as text, and import turns
// the variables of the supported IEC types into tag definitions.
//
// The connector and its socket belong to the link's own thread: every
// request waits for the runtime there (up to the connector's time-out), one
// after another, and its outcome comes back to the driver thread, which
// never waits for the runtime. Import, called on the tag editor's thread,
// runs on the link's thread too.
class BrimsetWebDriver : public PollDriver {
public:
    static std::set<std::string> const SUPPORTED_DATA_TYPES;
    static std::map<std::string, double> const DATA_TYPE_MIN;
    static std::map<std::string, double> const DATA_TYPE_MAX;
    static constexpr int PORT = 5555;

    explicit BrimsetWebDriver(std::shared_ptr<IDriverLogger> logger);
    ~BrimsetWebDriver() override;

    std::string version() override { return "1.0.1"; }
    std::string name() override { return "driver-brimset-web"; }
    bool hasImport() override { return true; }
    std::vector<DriverTagDefinition> import(std::string const& content) override;
    // The link's thread is made here and ended by the stop.
    void start() override;
    // Waits at most for the request in progress (the connector's time-out).
    void stop() override;

    static std::optional<Connector::IecVariable> findVariableByTagDef(
        std::list<Connector::IecVariable> const& variables, DriverTagDefinition const& definition);
    static std::optional<Connector::IecVariable> findVariableByPath(std::list<Connector::IecVariable> const& variables,
                                                                    std::string const& path);
    static DriverTagDefinition iecVariableToTagDefinition(Connector::IecVariable const& variable);
    // The variable's text as a value of the tag's type.
    static ::TagValue convertValue(std::string const& text, TagType type);
    // The text a value is written as into a variable of that IEC type.
    static std::string valueText(::TagValue const& value, std::string const& datatype);

protected:
    bool startAsync() override;
    void stopAsync() override;
    void readAsync() override;
    bool writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t index) override;

private:
    // Link thread only.
    std::list<Connector::IecVariable> getVariables();
    bool saveApplicationId();
    std::vector<DriverTagDefinition> importOnLinkThread();
    // On the driver thread: the variables a poll fetched.
    void showVariables(std::list<Connector::IecVariable> const& variables);
    void endLink();

    // Guards linkThread against import, which comes from another thread;
    // the driver thread uses it without the lock, since start and stop
    // change it only while the driver thread does not run.
    std::mutex linkMutex;
    std::unique_ptr<ConnectionThread> linkThread;
    // An import waiting for the link: a second one asked meanwhile waits
    // for the same answer instead of queuing a request of its own.
    std::shared_future<std::vector<DriverTagDefinition>> importInProgress;  // under linkMutex
    Connector::PLCConnector plcConnector;                                   // link thread only
    std::string applicationId;                                              // link thread only
    // The runtime's dropped links and replies too large to unpack are said
    // once per outage, from one read of the variables to the next (link
    // thread only); a runtime that answers between its troubles has its
    // lines limited on top.
    bool troubleSaid = false;
    LogRepeatLimiter troubleLines;
    // Driver thread only: the number of the current start, so that an
    // outcome of a request made before a restart does nothing; and whether
    // a poll's request is still with the link (the next poll waits for it
    // instead of queuing another).
    std::uint64_t linkRun = 0;
    bool readInFlight = false;
};

}  // namespace OstrelIot::DriverBrimsetWeb
