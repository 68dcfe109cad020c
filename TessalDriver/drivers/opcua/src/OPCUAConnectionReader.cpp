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

OpcUa::BuiltinType OPCUAConnectionReader::readDataType(OpcUa::NodeId const& nodeId) { return readValue(nodeId).type(); }

std::vector<OpcUa::BuiltinType> OPCUAConnectionReader::readDataTypes(std::vector<OpcUa::NodeId const*> const& nodeIds) {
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
    std::vector<OpcUa::BuiltinType> types;
    types.reserve(response.results.size());
    for (auto const& result : response.results) types.push_back(builtinTypeOf(result));
    return types;
}

OpcUa::BuiltinType OPCUAConnectionReader::builtinTypeOf(OpcUa::DataValue const& dataType) {
    if (dataType.statusOrGood() != OpcUa::StatusCodes::Good || !dataType.value || !dataType.value->isScalar() ||
        dataType.value->type() != OpcUa::BuiltinType::NodeId) {
        return OpcUa::BuiltinType::Null;
    }
    auto const& id = dataType.value->value<OpcUa::BuiltinType::NodeId>();
    if (id.namespaceIndex() != 0 || id.idType() != OpcUa::NodeId::IdType::Numeric) return OpcUa::BuiltinType::Null;
    auto const number = id.numericId();
    if (number < 1 || number > static_cast<std::uint32_t>(OpcUa::BuiltinType::DiagnosticInfo)) {
        return OpcUa::BuiltinType::Null;
    }
    return static_cast<OpcUa::BuiltinType>(number);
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
            break;
        }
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
    for (auto const& value : response.results) results.push_back(toReadResult(value));
    return results;
}

ReaderReadResult OPCUAConnectionReader::toReadResult(OpcUa::DataValue const& value) {
    return {value.value ? OPCUAValueConverter::opcuaVariantToTagValue(*value.value) : ::TagValue(),
            OPCUAStateConverter::toState(value.statusOrGood()),
            value.value ? value.value->type() : OpcUa::BuiltinType::Null};
}

}  // namespace OstrelIot::DriverOpcua
