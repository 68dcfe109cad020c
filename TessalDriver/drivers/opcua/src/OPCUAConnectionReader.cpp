/*
 * Turns a server's Read and Browse answers into tag values, namespace indexes and the types that
 * written numbers must fit. A service call that fails as a whole throws, while a failure of one
 * node only marks that node's own result. Answers carry no node ids, so they are matched to the
 * request by position. Types a server defines itself are followed up its type tree to a standard
 * one, and what is learnt stays in knownTypes for later calls.
 */
#include "OPCUAConnectionReader.hpp"

#include "OPCUAConnectionHelper.hpp"
#include "OPCUAValueConverter.hpp"

#include "ostrel/core/NumberFit.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace OstrelIot::DriverOpcua {

std::unordered_map<OpcUa::StatusCode, ::TagState> const OPCUAStateConverter::STATE_OF_STATUS_CODE{
    {OpcUa::StatusCodes::Good, ::TagState::OK},
    {OpcUa::StatusCodes::BadNodeIdUnknown, ::TagState::INTERNAL_ERROR},
};

OpcUa::NodeId const OPCUAConnectionReader::NAMESPACE_ARRAY_POSITION = OpcUa::NodeId::numeric(0, 2255);

OPCUAConnectionReader::OPCUAConnectionReader(StackClient client, std::shared_ptr<IDriverLogger> logger,
                                             std::unique_ptr<IOpcUaFunctions> functions)
    : client(std::move(client)), logger(std::move(logger)), functions(std::move(functions)) {}

OpcUa::Variant OPCUAConnectionReader::readValue(OpcUa::NodeId const& nodeId) {
    OpcUa::Variant value;
    OPCUAConnectionHelper::checkReturnCode(functions->readValueAttribute(client, nodeId, value));
    return value;
}

// Costs a Read of the whole value and gives the type of what the node holds now; readDataTypes
// asks for the declared type instead.
OpcUa::BuiltinType OPCUAConnectionReader::readDataType(OpcUa::NodeId const& nodeId) { return readValue(nodeId).type(); }

std::vector<WrittenType> OPCUAConnectionReader::readDataTypes(std::vector<OpcUa::NodeId const*> const& nodeIds) {
    OpcUa::ReadRequest request;
    request.timestampsToReturn = OpcUa::TimestampsToReturn::Neither;
    request.nodesToRead.reserve(nodeIds.size());
    for (auto const* nodeId : nodeIds) {
        OpcUa::ReadValueId item;
        item.nodeId = *nodeId;
        item.attributeId = OpcUa::AttributeId::DataType;
        request.nodesToRead.push_back(std::move(item));
    }
    auto const response = functions->read(client, request);
    OPCUAConnectionHelper::checkReturnCode(response.responseHeader.serviceResult);
    // Paired with the nodes by position only, as the values are.
    if (response.results.size() != nodeIds.size()) throw std::runtime_error("BadUnknownResponse");
    std::vector<std::optional<OpcUa::NodeId>> typeNodes;
    typeNodes.reserve(response.results.size());
    std::vector<OpcUa::NodeId> unknown;
    for (auto const& result : response.results) {
        auto& typeNode = typeNodes.emplace_back(typeNodeOf(result));
        // Two nodes of the same type add it twice here; resolveTypes merges the duplicates when it
        // fills its first level.
        if (typeNode && !standardType(*typeNode) && knownTypes.count(*typeNode) == 0) unknown.push_back(*typeNode);
    }
    if (!unknown.empty()) resolveTypes(unknown);
    std::vector<WrittenType> types;
    types.reserve(typeNodes.size());
    for (auto const& typeNode : typeNodes) {
        if (!typeNode) {
            types.emplace_back();
        } else if (auto const standard = standardType(*typeNode)) {
            types.push_back(*standard);
        } else {
            auto const known = knownTypes.find(*typeNode);
            types.push_back(known != knownTypes.end() ? known->second : WrittenType{});
        }
    }
    return types;
}

// Climbs the type tree one level per Browse, for all open types at once. If A's base is B and B's
// base is Double, the first step moves A below B ({B: [A]}), and the second finds Double and
// settles both B and A with it.
void OPCUAConnectionReader::resolveTypes(std::vector<OpcUa::NodeId> const& typeNodes) {
    if (knownTypes.size() + typeNodes.size() * MAX_TYPE_STEPS > MAX_KNOWN_TYPES) knownTypes.clear();
    // Each node of the level being browsed, with the nodes below it whose
    // base is its own.
    std::unordered_map<OpcUa::NodeId, std::vector<OpcUa::NodeId>, OpcUa::NodeIdHash> level;
    for (auto const& typeNode : typeNodes) level.try_emplace(typeNode);
    // Supertypes met on the way are remembered too, and so is an empty type, so a type that could
    // not be told is not browsed again while it stays in knownTypes.
    auto const settle = [this](OpcUa::NodeId const& node, std::vector<OpcUa::NodeId> const& below, WrittenType type) {
        knownTypes.insert_or_assign(node, type);
        for (auto const& lower : below) knownTypes.insert_or_assign(lower, type);
    };
    for (std::size_t step = 0; step < MAX_TYPE_STEPS && !level.empty(); ++step) {
        OpcUa::BrowseRequest request;
        // A type has one supertype: two references are enough to see that
        // an answer names more.
        request.requestedMaxReferencesPerNode = 2;
        // Fixes the order in which the map was walked, since the results can be matched to their
        // nodes only by position.
        std::vector<OpcUa::NodeId> asked;
        asked.reserve(level.size());
        for (auto const& [node, below] : level) {
            OpcUa::BrowseDescription item;
            item.nodeId = node;
            // HasSubtype points from a base to its subtypes, so the inverse direction leads up to
            // the base.
            item.browseDirection = OpcUa::BrowseDirection::Inverse;
            item.referenceTypeId = OpcUa::NodeId::numeric(0, OpcUa::ReferenceTypeId::HasSubtype);
            request.nodesToBrowse.push_back(std::move(item));
            asked.push_back(node);
        }
        auto const response = functions->browse(client, request);
        OPCUAConnectionHelper::checkReturnCode(response.responseHeader.serviceResult);
        if (response.results.size() != asked.size()) throw std::runtime_error("BadUnknownResponse");
        decltype(level) next;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            auto& below = level[asked[i]];
            auto const supertype = supertypeOf(response.results[i]);
            if (!supertype) {
                settle(asked[i], below, {});
                continue;
            }
            WrittenType base;
            bool settled = false;
            // A standard type ends the climb, and so does a known one, which may have been settled
            // earlier in this same loop. If neither fits, the supertype itself is browsed in the
            // next step.
            if (auto const standard = standardType(*supertype)) {
                base = *standard;
                settled = true;
            } else if (auto const known = knownTypes.find(*supertype); known != knownTypes.end()) {
                base = known->second;
                settled = true;
            }
            if (settled) {
                settle(asked[i], below, base);
                continue;
            }
            // Types with the same base share one entry, so that base is browsed once: A and C,
            // both below B, become {B: [A, C]}.
            auto& above = next[*supertype];
            above.push_back(asked[i]);
            above.insert(above.end(), below.begin(), below.end());
        }
        // Replaced only after the loop, because below refers into the old level.
        level = std::move(next);
    }
    // Deeper than the bound (or a loop a server's tree should not have):
    // unknown, and the writes read the node's value as before.
    for (auto const& [node, below] : level) settle(node, below, {});
}

std::optional<OpcUa::NodeId> OPCUAConnectionReader::supertypeOf(OpcUa::BrowseResult const& result) {
    if (result.statusCode != OpcUa::StatusCodes::Good || result.references.size() != 1) return std::nullopt;
    auto const& reference = result.references.front();
    // Only a node named by this server's own namespace index can be looked up. With a namespace
    // URI the index says nothing: it may be 0, and the id 11 of a foreign type would pass for
    // Double.
    if (reference.isForward || reference.nodeId.serverIndex != 0 || !reference.nodeId.namespaceUri.empty()) {
        return std::nullopt;
    }
    return reference.nodeId.nodeId;
}

std::optional<OpcUa::NodeId> OPCUAConnectionReader::typeNodeOf(OpcUa::DataValue const& dataType) {
    // The order matters: the value must be known to exist before it is dereferenced, and its type
    // must be known before it is taken as a NodeId.
    if (dataType.statusOrGood() != OpcUa::StatusCodes::Good || !dataType.value || !dataType.value->isScalar() ||
        dataType.value->type() != OpcUa::BuiltinType::NodeId) {
        return std::nullopt;
    }
    return dataType.value->value<OpcUa::BuiltinType::NodeId>();
}

std::optional<WrittenType> OPCUAConnectionReader::standardType(OpcUa::NodeId const& typeNode) {
    // The numbers below hold in namespace 0 only; ns=2;i=11 is a server's own type and not Double.
    if (typeNode.namespaceIndex() != 0 || typeNode.idType() != OpcUa::NodeId::IdType::Numeric) return std::nullopt;
    constexpr std::uint32_t NUMBER = 26, INTEGER = 27, UINTEGER = 28, ENUMERATION = 29;
    auto const number = typeNode.numericId();
    // The standard gives the built-in types the same numbers as their data type nodes, so 6 is
    // Int32 and 11 is Double. 0 names no type.
    if (number >= 1 && number <= static_cast<std::uint32_t>(OpcUa::BuiltinType::DiagnosticInfo)) {
        return WrittenType{static_cast<OpcUa::BuiltinType>(number), false};
    }
    switch (number) {
        // No value is of an abstract type itself, so the widest built-in type of the family stands
        // for its range, and the flag marks it as abstract. Subtypes settled through it inherit
        // both.
        case NUMBER: return WrittenType{OpcUa::BuiltinType::Double, true};
        case INTEGER: return WrittenType{OpcUa::BuiltinType::Int64, true};
        case UINTEGER: return WrittenType{OpcUa::BuiltinType::UInt64, true};
        // An enumeration's values travel as Int32.
        case ENUMERATION: return WrittenType{OpcUa::BuiltinType::Int32, false};
        // Other nodes of namespace 0 are left to the climb: Duration, 290, is no built-in type but
        // has Double as its base.
        default: return std::nullopt;
    }
}

std::unordered_map<std::string, std::uint16_t> OPCUAConnectionReader::readNamespaceIds() {
    auto const value = readValue(NAMESPACE_ARRAY_POSITION);
    std::unordered_map<std::string, std::uint16_t> ids;
    // A server outside the standard may answer another type: no URIs then.
    if (!value.isArray() || value.type() != OpcUa::BuiltinType::String) return ids;
    auto const& uris = value.elements<OpcUa::BuiltinType::String>();
    // A namespace index is 16 bits: the entries past them cannot be named by
    // any node id, and cut to 16 bits they would take another namespace's
    // index (65,540 as 4).
    for (std::size_t i = 0; i < uris.size(); ++i) {
        auto const index = narrowNumber<std::uint16_t>(i);
        if (!index.exact()) {
            logger->warning(fmt::format("The server's namespace array has {} entries; those past index {} are left out",
                                        uris.size(), std::numeric_limits<std::uint16_t>::max()));
            // Indexes only rise, so after the first one too large (65,536) the rest are too, and
            // one warning covers them.
            break;
        }
        // A URI listed twice keeps its last index.
        ids[uris[i]] = index.held;
    }
    return ids;
}

std::vector<ReaderReadResult> OPCUAConnectionReader::readValues(std::vector<OpcUa::NodeId const*> const& nodeIds) {
    OpcUa::ReadRequest request;
    request.nodesToRead.reserve(nodeIds.size());
    for (auto const* nodeId : nodeIds) {
        OpcUa::ReadValueId item;
        item.nodeId = *nodeId;
        request.nodesToRead.push_back(std::move(item));
    }
    auto const response = functions->read(client, request);
    OPCUAConnectionHelper::checkReturnCode(response.responseHeader.serviceResult);
    std::vector<ReaderReadResult> results;
    results.reserve(response.results.size());
    // A bad status of one node does not throw here; it becomes the state of that node's result,
    // and the others keep their values.
    for (auto const& value : response.results) results.push_back(toReadResult(value));
    return results;
}

ReaderReadResult OPCUAConnectionReader::toReadResult(OpcUa::DataValue const& value) {
    // Without a value the result holds a default TagValue and the type Null; the state comes from
    // the status either way.
    return {value.value ? OPCUAValueConverter::opcuaVariantToTagValue(*value.value) : ::TagValue(),
            OPCUAStateConverter::toState(value.statusOrGood()),
            value.value ? value.value->type() : OpcUa::BuiltinType::Null};
}

}  // namespace OstrelIot::DriverOpcua
