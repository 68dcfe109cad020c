#include "OPCUAConnectionHelper.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace OstrelIot::DriverOpcua::OPCUAConnectionHelper {

void checkReturnCode(OpcUa::StatusCode code) {
    if (code != OpcUa::StatusCodes::Good) {
        throw std::runtime_error(std::string(OpcUa::statusCodeName(code)));
    }
}

std::optional<NodeIdParts> readNodeIdPartsFromIdentifier(std::string_view identifier) {
    // A plain scan instead of a regular expression: identifiers come from
    // project files and must not make the matcher recurse per character.
    auto const lineEnd = [&](std::size_t from) {
        auto const end = identifier.find_first_of("\r\n", from);
        return end == std::string_view::npos ? identifier.size() : end;
    };
    for (std::size_t start = 0; start + 1 < identifier.size(); ++start) {
        char const type = identifier[start];
        if ((type != 'i' && type != 's') || identifier[start + 1] != ':') continue;
        std::size_t const end = lineEnd(start + 2);
        std::string_view const rest = identifier.substr(start + 2, end - (start + 2));
        auto const semicolon = rest.rfind(';');
        if (semicolon == std::string_view::npos) {
            // Any later start lies on this line or behind a line break that
            // no match may cross; only a following line can still match.
            if (end == identifier.size()) return std::nullopt;
            start = end;
            continue;
        }
        return NodeIdParts{type, std::string(rest.substr(0, semicolon)), std::string(rest.substr(semicolon + 1))};
    }
    return std::nullopt;
}

OpcUa::NodeId createNodeId(std::uint32_t namespaceIndex, char type, std::string const& id) {
    auto const ns = static_cast<std::uint16_t>(namespaceIndex);
    if (type == 'i') {
        return OpcUa::NodeId::numeric(ns, static_cast<std::uint32_t>(std::stoll(id)));
    }
    if (type == 's') {
        return OpcUa::NodeId::string(ns, id);
    }
    throw std::runtime_error("Unsupported node type. Only numeric and string are allowed");
}

std::string nodeIdToString(OpcUa::NodeId const& nodeId) {
    switch (nodeId.idType()) {
        case OpcUa::NodeId::IdType::Numeric:
            return fmt::format("ns={};i={}", nodeId.namespaceIndex(), nodeId.numericId());
        case OpcUa::NodeId::IdType::String:
            return fmt::format("ns={};s={}", nodeId.namespaceIndex(), nodeId.stringId());
        default: return "unknown";
    }
}

}  // namespace OstrelIot::DriverOpcua::OPCUAConnectionHelper
