#include "OPCUAConnectionReader.hpp"

#include "OPCUAConnectionHelper.hpp"
#include "OPCUAValueConverter.hpp"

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

std::unordered_map<std::string, std::uint16_t> OPCUAConnectionReader::readNamespaceIds() {
    auto const value = readValue(NAMESPACE_ARRAY_POSITION);
    std::unordered_map<std::string, std::uint16_t> ids;
    // A server outside the standard may answer another type: no URIs then.
    if (!value.isArray() || value.type() != OpcUa::BuiltinType::String) return ids;
    auto const& uris = value.elements<OpcUa::BuiltinType::String>();
    for (std::size_t i = 0; i < uris.size(); ++i) ids[uris[i]] = static_cast<std::uint16_t>(i);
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
            OPCUAStateConverter::toState(value.statusOrGood())};
}

}  // namespace OstrelIot::DriverOpcua
