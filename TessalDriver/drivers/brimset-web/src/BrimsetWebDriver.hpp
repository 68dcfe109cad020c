#pragma once

#include "ostrel/driver/PollDriver.hpp"
#include "PLCConnector.hpp"

#include <list>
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
// The connector and its socket belong to the driver thread; import, called
// on the tag editor's thread, runs there too.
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

    static std::optional<Connector::IecVariable> findVariableByTagDef(
        std::list<Connector::IecVariable> const& variables, DriverTagDefinition const& definition);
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
    std::list<Connector::IecVariable> getVariables();
    bool saveApplicationId();
    std::vector<DriverTagDefinition> importOnDriverThread();

    Connector::PLCConnector plcConnector;
    std::string applicationId;
};

}  // namespace OstrelIot::DriverBrimsetWeb
