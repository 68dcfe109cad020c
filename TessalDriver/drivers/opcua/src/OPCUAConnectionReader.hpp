#pragma once

#include "OpcuaRecords.hpp"
#include "ostrel/driver/IDriverLogger.hpp"

#include <memory>
#include <optional>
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

// What a node's DataType attribute tells a writer of numbers.
struct WrittenType {
    // The built-in type whose range a number must fit; Null: the driver
    // cannot tell.
    OpcUa::BuiltinType type = OpcUa::BuiltinType::Null;
    // An abstract type (Number, Integer, UInteger) says no more than the
    // range of `type` (Double, Int64, UInt64): the write itself takes the
    // node's concrete type from its value.
    bool abstract = false;
    bool operator==(WrittenType const&) const = default;
};

class IOPCUAConnectionReader {
public:
    virtual ~IOPCUAConnectionReader() = default;
    // One Read service for all nodes; a failed service throws, a bad status
    // of one node comes back as that node's state.
    virtual std::vector<ReaderReadResult> readValues(std::vector<OpcUa::NodeId const*> const& nodeIds) = 0;
    // The type of the node's current value; Null when the value is empty.
    virtual OpcUa::BuiltinType readDataType(OpcUa::NodeId const& nodeId) = 0;
    // What each node's DataType attribute tells, in one Read service and,
    // for types that are no standard built-in ones (a server's own subtype
    // of Int16, an enumeration), Browse services up their type tree: Null
    // for a node whose type the driver cannot tell (a bad status, a
    // structure, a tree deeper than the bound). A failed Read, or an answer
    // of another count, throws.
    virtual std::vector<WrittenType> readDataTypes(std::vector<OpcUa::NodeId const*> const& nodeIds) = 0;
    virtual std::unordered_map<std::string, std::uint16_t> readNamespaceIds() = 0;
};

class OPCUAConnectionReader final : public IOPCUAConnectionReader {
public:
    static OpcUa::NodeId const NAMESPACE_ARRAY_POSITION;

    OPCUAConnectionReader(StackClient client, std::shared_ptr<IDriverLogger> logger,
                          std::unique_ptr<IOpcUaFunctions> functions);

    std::vector<ReaderReadResult> readValues(std::vector<OpcUa::NodeId const*> const& nodeIds) override;
    OpcUa::BuiltinType readDataType(OpcUa::NodeId const& nodeId) override;
    std::vector<WrittenType> readDataTypes(std::vector<OpcUa::NodeId const*> const& nodeIds) override;
    std::unordered_map<std::string, std::uint16_t> readNamespaceIds() override;

    // Steps up a type tree from a node's DataType to a standard type: a
    // server's subtypes are seldom more than a few deep, and each step is
    // one Browse service on the connection's thread.
    static constexpr std::size_t MAX_TYPE_STEPS = 8;
    // Type nodes whose base is kept for the connection; the map starts
    // anew when full.
    static constexpr std::size_t MAX_KNOWN_TYPES = 4096;

    OpcUa::Variant readValue(OpcUa::NodeId const& nodeId);
    static ReaderReadResult toReadResult(OpcUa::DataValue const& value);
    // The type node a DataType attribute's value names; nothing for a bad
    // status or a value that is no single NodeId.
    static std::optional<OpcUa::NodeId> typeNodeOf(OpcUa::DataValue const& dataType);
    // What a standard type node of namespace 0 tells without its tree: the
    // nodes i=1 to i=25 are the built-in types of the same number, Number,
    // Integer and UInteger (26-28) are abstract, an Enumeration (29) is an
    // Int32. Nothing for any other node: its supertype tells.
    static std::optional<WrittenType> standardType(OpcUa::NodeId const& typeNode);

private:
    // The base of each type node, through as many Browse services as the
    // tree is deep (at most MAX_TYPE_STEPS), all nodes of a level in one.
    void resolveTypes(std::vector<OpcUa::NodeId> const& typeNodes);
    // The one supertype a Browse result names; nothing for a bad status or
    // any other number of references.
    static std::optional<OpcUa::NodeId> supertypeOf(OpcUa::BrowseResult const& result);

    StackClient client;
    std::shared_ptr<IDriverLogger> logger;
    std::unique_ptr<IOpcUaFunctions> functions;
    std::unordered_map<OpcUa::NodeId, WrittenType, OpcUa::NodeIdHash> knownTypes;
};

}  // namespace OstrelIot::DriverOpcua
