#pragma once

#include "OpcuaRecords.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::DriverOpcua {

struct ReaderReadResult {
    ::TagValue value;
    ::TagState state = ::TagState::OK;
    // The type of the node's value (Null: no value).
    OpcUa::BuiltinType type = OpcUa::BuiltinType::Null;
};

class IOPCUAConnectionReader {
public:
    virtual ~IOPCUAConnectionReader() = default;
    // One Read service for all nodes; a failed service throws, a bad status
    // of one node comes back as that node's state.
    virtual std::vector<ReaderReadResult> readValues(std::vector<OpcUa::NodeId const*> const& nodeIds) = 0;
    // The type of the node's current value; Null when the value is empty.
    virtual OpcUa::BuiltinType readDataType(OpcUa::NodeId const& nodeId) = 0;
    // The built-in type each node's DataType attribute names, in one Read
    // service: Null for a node that has none the driver can tell (a bad
    // status, an abstract or structured type, a type of a server's own
    // namespace). A failed service, or an answer of another count, throws.
    virtual std::vector<OpcUa::BuiltinType> readDataTypes(std::vector<OpcUa::NodeId const*> const& nodeIds) = 0;
    virtual std::unordered_map<std::string, std::uint16_t> readNamespaceIds() = 0;
};

class OPCUAConnectionReader final : public IOPCUAConnectionReader {
public:
    static OpcUa::NodeId const NAMESPACE_ARRAY_POSITION;

    OPCUAConnectionReader(StackClient client, std::shared_ptr<IDriverLogger> logger,
                          std::unique_ptr<IOpcUaFunctions> functions);

    std::vector<ReaderReadResult> readValues(std::vector<OpcUa::NodeId const*> const& nodeIds) override;
    OpcUa::BuiltinType readDataType(OpcUa::NodeId const& nodeId) override;
    std::vector<OpcUa::BuiltinType> readDataTypes(std::vector<OpcUa::NodeId const*> const& nodeIds) override;
    std::unordered_map<std::string, std::uint16_t> readNamespaceIds() override;

    OpcUa::Variant readValue(OpcUa::NodeId const& nodeId);
    static ReaderReadResult toReadResult(OpcUa::DataValue const& value);
    // The built-in type a DataType attribute's value names: the standard
    // type nodes i=1 to i=25 of namespace 0 are the built-in types of the
    // same number; anything else is Null.
    static OpcUa::BuiltinType builtinTypeOf(OpcUa::DataValue const& dataType);

private:
    StackClient client;
    std::shared_ptr<IDriverLogger> logger;
    std::unique_ptr<IOpcUaFunctions> functions;
};

}  // namespace OstrelIot::DriverOpcua
