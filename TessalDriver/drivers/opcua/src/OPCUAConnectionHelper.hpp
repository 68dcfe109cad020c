#pragma once

#include "ostrel/opcua/BuiltinTypes.hpp"
#include "ostrel/opcua/StatusCode.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace OstrelIot::DriverOpcua {

struct NodeIdParts {
    char type = 0;
    std::string id;
    std::string namespaceUri;
    bool operator==(NodeIdParts const&) const = default;
};

namespace OPCUAConnectionHelper {

// Throws std::runtime_error with the code's name for anything but Good.
void checkReturnCode(OpcUa::StatusCode code);
// "s:Motor.Speed;urn:plant:line1": the type letter, the id up to the last
// semicolon of the line and the namespace URI after it. Text before the
// type letter is skipped; nothing when the form does not match.
std::optional<NodeIdParts> readNodeIdPartsFromIdentifier(std::string_view identifier);
// Numeric ids are decimal digits and nothing else ("12abc", " 12", "1e1"
// throw std::invalid_argument). A namespace index past 16
// bits or a number past 32 (a negative one included) throws
// std::out_of_range: cut to their low-order bits they would name another node.
OpcUa::NodeId createNodeId(std::uint32_t namespaceIndex, char type, std::string const& id);
// "ns={};i={}" or "ns={};s={}" (namespace 0 included), "unknown" otherwise.
std::string nodeIdToString(OpcUa::NodeId const& nodeId);

}  // namespace OPCUAConnectionHelper
}  // namespace OstrelIot::DriverOpcua
