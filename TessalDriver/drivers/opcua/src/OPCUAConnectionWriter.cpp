/*
 * Writes strings, booleans and numbers to server nodes. A call with index -1 goes out as a scalar
 * through the node's value attribute, while another index is passed to the array writer chosen at
 * construction. One array writer sends a single element with an index range, the other reads the
 * array, changes it in memory and writes all of it back. Status codes of reads and writes go
 * through the same return code check.
 */
#include "OPCUAConnectionWriter.hpp"

#include "OPCUAConnectionHelper.hpp"
#include "OPCUAValueConverter.hpp"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace OstrelIot::DriverOpcua {
namespace {

// Both methods of the whole-array writer report an index past the end through here, so booleans
// and numbers give the same message.
[[noreturn]] void throwIndexOutside(std::int32_t index, OpcUa::NodeId const& nodeId, std::size_t length) {
    throw std::runtime_error(
        fmt::format("Tried to write to array index {} of node id {} but the array has a size of {}", index,
                    OPCUAConnectionHelper::nodeIdToString(nodeId), length));
}

}  // namespace

OPCUASingleArrayValueWriter::OPCUASingleArrayValueWriter(StackClient client, std::unique_ptr<IOpcUaFunctions> functions)
    : client(std::move(client)), functions(std::move(functions)) {}

void OPCUASingleArrayValueWriter::writeArrayBool(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) {
    // The element travels as an array of length one, not as a scalar, because an index range
    // selects a slice of an array.
    writeArrayValue(nodeId, index, OpcUa::Variant::array<OpcUa::BuiltinType::Boolean>(std::vector<bool>{value}));
}

void OPCUASingleArrayValueWriter::writeArrayNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value,
                                                   std::int32_t index) {
    writeArrayValue(nodeId, index, OPCUAValueConverter::numberToSingleElementArray(type, value));
}

void OPCUASingleArrayValueWriter::writeArrayValue(OpcUa::NodeId const& nodeId, std::int32_t index,
                                                  OpcUa::Variant variant) {
    OpcUa::WriteRequest request;
    OpcUa::WriteValue item;
    item.nodeId = nodeId;
    // OPC UA takes the range as text, and a single number names one element: index 3 becomes "3",
    // with no upper bound.
    item.indexRange = fmt::format("{}", index);
    item.value.value = std::move(variant);
    request.nodesToWrite.push_back(std::move(item));
    auto const response = functions->write(client, request);
    // The service result covers the whole call and is checked first. The request holds one item,
    // so the first entry of the results is the answer for the element, and an empty list counts as
    // an unknown response.
    OPCUAConnectionHelper::checkReturnCode(response.responseHeader.serviceResult);
    // A refused element is a failed write, as a refused scalar is.
    OPCUAConnectionHelper::checkReturnCode(response.results.empty() ? OpcUa::StatusCodes::BadUnknownResponse
                                                                    : response.results.front());
}

OPCUAAllArrayValueWriter::OPCUAAllArrayValueWriter(StackClient client, std::unique_ptr<IOpcUaFunctions> functions)
    : client(std::move(client)), functions(std::move(functions)) {}

OpcUa::Variant OPCUAAllArrayValueWriter::readArray(OpcUa::NodeId const& nodeId) {
    OpcUa::Variant variant;
    OPCUAConnectionHelper::checkReturnCode(functions->readValueAttribute(client, nodeId, variant));
    return variant;
}

void OPCUAAllArrayValueWriter::writeArrayBool(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) {
    auto variant = readArray(nodeId);
    // With 5 elements, index 5 fails here with the length in the message, while -2 passes on to
    // the next check. The sign is tested first because the cast would turn a negative index into a
    // huge number.
    if (index >= 0 && static_cast<std::size_t>(index) >= variant.arrayLength()) {
        throwIndexOutside(index, nodeId, variant.arrayLength());
    }
    if (index < 0) throw std::out_of_range("view_interface::at");
    // The elements are accessed as Boolean below, so the array just read must hold that type. The
    // index was checked first, so a bad index is reported as such even on an array of another
    // type.
    if (variant.type() != OpcUa::BuiltinType::Boolean) {
        throw std::runtime_error("Tried to write boolean variable but type doesn't match");
    }
    variant.elements<OpcUa::BuiltinType::Boolean>()[static_cast<std::size_t>(index)] = value;
    OPCUAConnectionHelper::checkReturnCode(functions->writeValueAttribute(client, nodeId, variant));
}

void OPCUAAllArrayValueWriter::writeArrayNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value,
                                                std::int32_t index) {
    auto variant = readArray(nodeId);
    try {
        // Changes the element inside the array just read, and the other elements go back as they
        // were read.
        OPCUAValueConverter::setDoubleValueInOpcuaVariant(value, type, variant, index);
    } catch (std::out_of_range const&) {
        // Turns the converter's out_of_range, a logic_error, into the runtime_error that the
        // boolean path gives for an index past the end.
        throwIndexOutside(index, nodeId, variant.arrayLength());
    }
    OPCUAConnectionHelper::checkReturnCode(functions->writeValueAttribute(client, nodeId, variant));
}

OPCUAConnectionWriter::OPCUAConnectionWriter(StackClient client, std::unique_ptr<IOPCUAArrayValueWriter> arrayWriter,
                                             std::unique_ptr<IOpcUaFunctions> functions)
    : client(std::move(client)), arrayWriter(std::move(arrayWriter)), functions(std::move(functions)) {}

void OPCUAConnectionWriter::writeScalarValue(OpcUa::NodeId const& nodeId, OpcUa::Variant const& value) {
    OPCUAConnectionHelper::checkReturnCode(functions->writeValueAttribute(client, nodeId, value));
}

// A text of "ab", a NUL and "cd" is sent as "ab".
void OPCUAConnectionWriter::writeString(OpcUa::NodeId const& nodeId, std::string const& text) {
    // The text ends at its first NUL character.
    writeScalarValue(nodeId, OpcUa::Variant::scalar<OpcUa::BuiltinType::String>(std::string(text.c_str())));
}

void OPCUAConnectionWriter::writeBoolean(OpcUa::NodeId const& nodeId, bool value, std::int32_t index) {
    // Only -1 means a scalar. Index 0 is already the first array element, and values below -1 go
    // to the array writer too.
    if (index == -1) {
        writeScalarValue(nodeId, OpcUa::Variant::scalar<OpcUa::BuiltinType::Boolean>(value));
        return;
    }
    arrayWriter->writeArrayBool(nodeId, value, index);
}

void OPCUAConnectionWriter::writeNumber(OpcUa::NodeId const& nodeId, OpcUa::BuiltinType type, double value,
                                        std::int32_t index) {
    if (index == -1) {
        // The number arrives as a double, and the type given by the caller decides which built-in
        // type is sent.
        writeScalarValue(nodeId, OPCUAValueConverter::numberToScalar(type, value));
        return;
    }
    arrayWriter->writeArrayNumber(nodeId, type, value, index);
}

}  // namespace OstrelIot::DriverOpcua
