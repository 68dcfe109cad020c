#pragma once

// What the driver's tests against the node-opcua test server share: a
// project tag on one of its variables, and a read of a variable with a
// client of its own.

#include "ostrel/opcua/OpcUaClient.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/testing/ProjectTags.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

namespace OstrelIot::Testing {

inline constexpr char const* OPCUA_DRIVER_ID = "00000000-0000-0000-0022-000000000210";

// A tag of "Tags.json" on the test server's variable, read through the
// connection named; its runtime id is the type digit and the file index.
inline nlohmann::json opcuaTag(std::string const& type, int fileIndex, std::string const& connection,
                               std::string const& variable, int fieldSize = 1) {
    return driverTag(type, fileIndex, variable + std::to_string(fileIndex), "BiDir", OPCUA_DRIVER_ID,
                     {{"Server", connection}, {"Identifier", "s:" + variable + ";urn:ostrel:test"}}, fieldSize,
                     {1e12, 32});
}

// Reads a variable of the test server with a client of its own.
inline OpcUa::Variant readBack(OpcUaTestServer const& server, std::string const& name) {
    OpcUa::OpcUaClient client;
    EXPECT_EQ(client.connect(server.url()), OpcUa::StatusCodes::Good);
    OpcUa::Variant names;
    client.readValueAttribute(OpcUa::NodeId::numeric(0, 2255), names);
    auto const& uris = names.elements<OpcUa::BuiltinType::String>();
    auto const ns = std::find(uris.begin(), uris.end(), "urn:ostrel:test") - uris.begin();
    OpcUa::Variant value;
    client.readValueAttribute(OpcUa::NodeId::string(static_cast<std::uint16_t>(ns), name), value);
    return value;
}

}  // namespace OstrelIot::Testing
