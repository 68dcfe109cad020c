#pragma once

#include "ostrel/broker/IConnectionConfigurable.hpp"
#include "ostrel/core/ConfigurationHelper.hpp"

#include <nlohmann/json.hpp>

namespace OstrelIot::SystemService {

// A driver's connections as its project's "configuration.json" keeps them:
// the member CONNECTIONS_MEMBER of "serviceParameter", a list of
// {"name", "parameters"} (null without any), which the service configurator
// reads back at a start. Written by the service configurator alone and as
// part of a driver's new settings by the configuration loader: one form for
// both.
inline constexpr char const* CONNECTIONS_MEMBER = "connections";

inline nlohmann::json connectionList(Connections const& connections) {
    nlohmann::json elements;  // stays null without connections
    for (auto const& [name, parameters] : connections) {
        elements.push_back({{"name", name}, {"parameters", ConfigurationHelper::configToJson(parameters)}});
    }
    return elements;
}

}  // namespace OstrelIot::SystemService
