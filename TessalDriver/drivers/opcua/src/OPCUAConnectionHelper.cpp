#include "OPCUAConnectionHelper.hpp"

#include "ostrel/core/NumberFit.hpp"
#include "ostrel/core/NumberText.hpp"

#include <fmt/format.h>

#include <algorithm>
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
    // A node id holds 16 bits of namespace and 32 of number: one past them
    // cut to their low-order bits would name another node (65537 is 1).
    auto const ns = narrowNumber<std::uint16_t>(namespaceIndex);
    if (!ns.exact()) throw std::out_of_range("namespace index " + fitFault<std::uint16_t>(ns.fit, namespaceIndex));
    if (type == 'i') {
        // Decimal digits and nothing else: "12abc" read as 12 named another
        // node, whose value the tag then showed.
        auto const digits = std::string_view(id).substr(id.starts_with('-') ? 1 : 0);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw std::invalid_argument("numeric node id is no whole number");
        }
        auto const whole = parseWholeDecimal(id);
        if (!whole) throw std::out_of_range("numeric node id past 64 bits");
        auto const parsed = *whole;
        auto const number = narrowNumber<std::uint32_t>(parsed);
        if (!number.exact()) throw std::out_of_range("numeric node id " + fitFault<std::uint32_t>(number.fit, parsed));
        return OpcUa::NodeId::numeric(ns.held, number.held);
    }
    if (type == 's') {
        return OpcUa::NodeId::string(ns.held, id);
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
