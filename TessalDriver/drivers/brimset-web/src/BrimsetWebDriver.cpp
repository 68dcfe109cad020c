#include "BrimsetWebDriver.hpp"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>

namespace OstrelIot::DriverBrimsetWeb {

namespace {
constexpr char const* PATH = "Path";
constexpr char const* DEFAULT_ADDRESS = "127.0.0.1";
constexpr double FLOAT_MAX = 3.4028234663852886e38;
// An import waits for a poll cycle in progress and its own request, each
// bounded by the connector's timeout.
constexpr std::chrono::milliseconds IMPORT_WAIT{3000};

std::string parameterOr(DriverParameters const& parameters, char const* key, std::string fallback) {
    auto const found = parameters.find(key);
    return found == parameters.end() ? std::move(fallback) : found->second;
}
}  // namespace

std::set<std::string> const BrimsetWebDriver::SUPPORTED_DATA_TYPES{"BOOL", "BYTE",  "DINT", "DWORD", "INT", "REAL",
                                                                   "SINT", "UDINT", "UINT", "USINT", "WORD"};
std::map<std::string, double> const BrimsetWebDriver::DATA_TYPE_MIN{
    {"BYTE", 0},  {"WORD", 0}, {"DWORD", 0}, {"SINT", -128},      {"INT", -32768}, {"DINT", -2147483648.0},
    {"USINT", 0}, {"UINT", 0}, {"UDINT", 0}, {"REAL", -FLOAT_MAX}};
std::map<std::string, double> const BrimsetWebDriver::DATA_TYPE_MAX{
    {"BYTE", 255},          {"WORD", 65535}, {"DWORD", 4294967295.0}, {"SINT", 127},           {"INT", 32767},
    {"DINT", 2147483647.0}, {"USINT", 255},  {"UINT", 65535},         {"UDINT", 4294967295.0}, {"REAL", FLOAT_MAX}};

BrimsetWebDriver::BrimsetWebDriver(std::shared_ptr<IDriverLogger> logger) : PollDriver(std::move(logger)) {}

BrimsetWebDriver::~BrimsetWebDriver() = default;

bool BrimsetWebDriver::startAsync() {
    auto const address = parameterOr(parameters, "ipAddress", DEFAULT_ADDRESS);
    // "port" is not among the defaults: the runtime listens on 5555; a lab
    // set-up or a test peer may sit elsewhere.
    auto const port = parameterOr(parameters, "port", std::to_string(PORT));
    if (plcConnector.connect(fmt::format("tcp://{}:{}", address, port)) != 0) return false;
    if (!saveApplicationId()) {
        plcConnector.disconnect();
        return false;
    }
    return true;
}

void BrimsetWebDriver::stopAsync() { plcConnector.disconnect(); }

bool BrimsetWebDriver::saveApplicationId() {
    std::list<Connector::IecApplication> applications;
    plcConnector.GetApplications(&applications);
    if (applications.empty()) return false;
    applicationId = applications.front().id;
    return true;
}

std::list<Connector::IecVariable> BrimsetWebDriver::getVariables() {
    std::list<Connector::IecVariable> variables;
    if (plcConnector.GetApplicationVariables(&variables, std::string(applicationId)) != 0) {
        throw LostAllConnectionsException();
    }
    return variables;
}

std::optional<Connector::IecVariable> BrimsetWebDriver::findVariableByTagDef(
    std::list<Connector::IecVariable> const& variables, DriverTagDefinition const& definition) {
    auto const& path = definition.parameters.at(PATH);
    auto const found = std::find_if(variables.begin(), variables.end(),
                                    [&](Connector::IecVariable const& variable) { return variable.name == path; });
    if (found == variables.end()) return std::nullopt;
    return *found;
}

::TagValue BrimsetWebDriver::convertValue(std::string const& text, TagType type) {
    switch (type) {
        case TagType::Boolean: {
            std::string lower(text);
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return ::TagValue(lower == "true" || lower == "1");
        }
        case TagType::Numeric: {
            char const* begin = text.c_str();
            char* end = nullptr;
            errno = 0;
            double const number = std::strtod(begin, &end);
            if (end == begin || (errno == ERANGE && std::isinf(number)))
                throw std::runtime_error("Not a valid number!");
            return ::TagValue(number);
        }
        case TagType::String: return ::TagValue(text);
    }
    throw std::runtime_error("Illegal tag type");
}

std::string BrimsetWebDriver::valueText(::TagValue const& value, std::string const& datatype) {
    if (value.isString) return value.getString();
    if (value.isBool) return value.getBool() ? "true" : "false";
    if (value.isNumber) {
        double const number = value.getNumber();
        if (datatype == "REAL") return fmt::sprintf("%f", number);
        if (!std::isfinite(number)) throw std::runtime_error("Illegal Value");
        // Truncated toward zero; beyond 64 bits the nearest end of the range.
        constexpr double limit = 9223372036854775807.0;
        long long const whole = number >= limit    ? std::numeric_limits<long long>::max()
                                : number <= -limit ? std::numeric_limits<long long>::min()
                                                   : static_cast<long long>(number);
        return fmt::sprintf("%lld", whole);
    }
    throw std::runtime_error("Illegal Value");
}

void BrimsetWebDriver::readAsync() {
    if (!plcConnector.isconnected()) return;
    std::list<Connector::IecVariable> variables;
    try {
        variables = getVariables();
    } catch (LostAllConnectionsException const&) {
        onAllConnectionsLost();
        return;
    }
    for (auto const& definition : getRegisteredReadTagDefinitions()) {
        try {
            auto const variable = findVariableByTagDef(variables, definition);
            if (!variable) {
                invalidateDriverTagDefinition(definition);
                continue;
            }
            notifyTagUpdatedListeners(
                TagUpdatedMessage{definition.id, convertValue(variable->value, definition.type), 0, TagState::OK});
        } catch (std::exception const& error) {
            logReadError(definition.id, fmt::format("Couldn't read tag {}: {}", definition.id, error.what()));
            invalidateDriverTagDefinition(definition);
        }
    }
}

bool BrimsetWebDriver::writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t) {
    if (!plcConnector.isconnected()) return false;
    std::list<Connector::IecVariable> variables;
    try {
        variables = getVariables();
    } catch (LostAllConnectionsException const&) {
        onAllConnectionsLost();
        return false;
    }
    try {
        auto const variable = findVariableByTagDef(variables, tagDefinitions.at(tagId));
        if (!variable) return false;
        return plcConnector.SetApplicationVariableValue(applicationId, variable->id,
                                                        valueText(value, variable->datatype)) == 0;
    } catch (std::exception const& error) {
        logger->error(fmt::format("Couldn't write tag {}: {}", tagId, error.what()));
        return false;
    }
}

DriverTagDefinition BrimsetWebDriver::iecVariableToTagDefinition(Connector::IecVariable const& variable) {
    DriverTagDefinition definition;
    definition.name = variable.name;
    definition.arraySize = 1;
    definition.parameters = {{PATH, variable.name}};
    // The runtime's variables can be read and written alike.
    definition.ioType = IOType::BiDir;
    if (variable.datatype == "BOOL") {
        definition.type = TagType::Boolean;
        definition.defaultValue = ::TagValue(false);
    } else {
        definition.type = TagType::Numeric;
        definition.defaultValue = ::TagValue(0.0);
        definition.range =
            DriverTagDefinition::Range{DATA_TYPE_MIN.at(variable.datatype), DATA_TYPE_MAX.at(variable.datatype),
                                       variable.datatype == "REAL" ? 2 : 0};
    }
    return definition;
}

std::vector<DriverTagDefinition> BrimsetWebDriver::importOnDriverThread() {
    std::vector<DriverTagDefinition> definitions;
    if (!plcConnector.isconnected()) return definitions;
    std::list<Connector::IecVariable> variables;
    try {
        variables = getVariables();
    } catch (LostAllConnectionsException const&) {
        return definitions;
    }
    for (auto const& variable : variables) {
        if (SUPPORTED_DATA_TYPES.count(variable.datatype) != 0) {
            definitions.push_back(iecVariableToTagDefinition(variable));
        }
    }
    return definitions;
}

std::vector<DriverTagDefinition> BrimsetWebDriver::import(std::string const&) {
    if (!isRunning()) return {};
    // The connector's socket belongs to the driver thread.
    auto result = std::make_shared<std::promise<std::vector<DriverTagDefinition>>>();
    auto future = result->get_future();
    post([this, result] {
        try {
            result->set_value(importOnDriverThread());
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    });
    if (future.wait_for(IMPORT_WAIT) != std::future_status::ready) return {};
    return future.get();
}

}  // namespace OstrelIot::DriverBrimsetWeb
