/*
 * Declares how values are written to nodes, split into a writer for whole nodes and a replaceable
 * strategy for single array elements. The node writer owns its strategy and hands it the calls
 * that carry an element index. The two strategies differ in traffic: one Write request per
 * element, or a read and a write of the full array. Both sit behind one interface, so the node
 * writer does not know which it has.
 */
#pragma once

#include "OpcuaRecords.hpp"

#include <memory>
#include <string>

namespace OstrelIot::DriverOpcua {

// Writes one element of an array node; index is the element's position.
class IOPCUAArrayValueWriter {
public:
    // The node writer deletes its strategy through this interface, which needs a virtual
    // destructor.
    virtual ~IOPCUAArrayValueWriter() = default;
    virtual void writeArrayBool(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) = 0;
    virtual void writeArrayNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value,
                                  std::int32_t index) = 0;
};

// Sends only the element, with an index range.
class OPCUASingleArrayValueWriter final : public IOPCUAArrayValueWriter {
public:
    OPCUASingleArrayValueWriter(StackClient client, std::unique_ptr<IOpcUaFunctions> functions);
    void writeArrayBool(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) override;
    void writeArrayNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value,
                          std::int32_t index) override;
    // The variant must already be an array of one element, as the boolean and number methods build
    // it.
    void writeArrayValue(OpcUa::NodeId const& nodeId, std::int32_t index, OpcUa::Variant variant);

private:
    StackClient client;
    std::unique_ptr<IOpcUaFunctions> functions;
};

// Reads the whole array, changes the element and writes the array back.
class OPCUAAllArrayValueWriter final : public IOPCUAArrayValueWriter {
public:
    OPCUAAllArrayValueWriter(StackClient client, std::unique_ptr<IOpcUaFunctions> functions);
    void writeArrayBool(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) override;
    void writeArrayNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value,
                          std::int32_t index) override;

private:
    // Fetches the current array before each change, so no copy is kept between writes.
    OpcUa::Variant readArray(OpcUa::NodeId const& nodeId);
    StackClient client;
    std::unique_ptr<IOpcUaFunctions> functions;
};

// Numbers come in as double together with the target type. A double holds every whole number
// exactly only up to 2^53, which limits what can be written to 64-bit integers.
class IOPCUAConnectionWriter {
public:
    virtual ~IOPCUAConnectionWriter() = default;
    virtual void writeString(OpcUa::NodeId const& nodeId, std::string const& text) = 0;
    // index -1: the node holds a scalar.
    virtual void writeBoolean(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) = 0;
    virtual void writeNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value,
                             std::int32_t index) = 0;
    // Sends the variant as it is, with no conversion, so its type must already fit the node.
    virtual void writeScalarValue(OpcUa::NodeId const& nodeId, OpcUa::Variant const& value) = 0;
};

class OPCUAConnectionWriter final : public IOPCUAConnectionWriter {
public:
    OPCUAConnectionWriter(StackClient client, std::unique_ptr<IOPCUAArrayValueWriter> arrayWriter,
                          std::unique_ptr<IOpcUaFunctions> functions);
    void writeString(OpcUa::NodeId const& nodeId, std::string const& text) override;
    void writeBoolean(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) override;
    void writeNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value, std::int32_t index) override;
    void writeScalarValue(OpcUa::NodeId const& nodeId, OpcUa::Variant const& value) override;

private:
    StackClient client;
    // Decides how elements are written for the whole life of this writer, as it is set only in the
    // constructor.
    std::unique_ptr<IOPCUAArrayValueWriter> arrayWriter;
    std::unique_ptr<IOpcUaFunctions> functions;
};

}  // namespace OstrelIot::DriverOpcua
