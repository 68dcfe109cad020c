/*
 * Builds, prints, compares and hashes the OPC UA built-in values that the rest of the stack passes
 * around. A NodeId holds a namespace index plus one of four identifier kinds; the factories set
 * both, and isNull(), toString() and NodeIdHash switch on the kind to read the matching
 * alternative. A Variant keeps an array flag and dimensions beside its values, and setArray()
 * keeps those two consistent. Date values count 100-ns ticks from 1601 and are converted to and
 * from Unix time here.
 */
#include "ostrel/opcua/BuiltinTypes.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>

namespace OstrelIot::OpcUa {

namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t UNIX_EPOCH_TICKS = 116444736000000000LL;

// EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte, and returns the
// length without it. 20 bytes need 4 * 7 = 28 characters, so the buffer has 29 and is cut back to
// 28.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::string_view builtinTypeName(BuiltinType type) {
    // The position in this table is the numeric value of the enum, so the order must not change.
    static constexpr std::array<std::string_view, 26> names{
        "Null",          "Boolean",         "SByte",      "Byte",    "Int16",          "UInt16",     "Int32",
        "UInt32",        "Int64",           "UInt64",     "Float",   "Double",         "String",     "DateTime",
        "Guid",          "ByteString",      "XmlElement", "NodeId",  "ExpandedNodeId", "StatusCode", "QualifiedName",
        "LocalizedText", "ExtensionObject", "DataValue",  "Variant", "DiagnosticInfo"};
    auto const index = static_cast<std::size_t>(type);
    return index < names.size() ? names[index] : std::string_view("Unknown");
}

// One millisecond is 10000 ticks, so 1 becomes 116444736000010000.
DateTime dateTimeFromUnixMilliseconds(std::int64_t milliseconds) { return UNIX_EPOCH_TICKS + milliseconds * 10000; }

// The division truncates toward zero: a fraction of a millisecond is dropped, and a time less than
// 1 ms before 1970 gives 0.
std::int64_t dateTimeToUnixMilliseconds(DateTime value) { return (value - UNIX_EPOCH_TICKS) / 10000; }

DateTime dateTimeNow() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    // Converting to nanoseconds first makes the division by 100 right whatever tick period the
    // system clock has.
    return UNIX_EPOCH_TICKS + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

NodeId NodeId::string(std::uint16_t namespaceIndex, std::string value) {
    NodeId id;
    id.nodeNamespaceIndex = namespaceIndex;
    // The alternative is chosen by index, not by type, so text and byte strings stay distinct even
    // when both are std::string underneath.
    id.identifier.emplace<1>(std::move(value));
    return id;
}

NodeId NodeId::guid(std::uint16_t namespaceIndex, Guid value) {
    NodeId id;
    id.nodeNamespaceIndex = namespaceIndex;
    id.identifier.emplace<2>(value);
    return id;
}

NodeId NodeId::byteString(std::uint16_t namespaceIndex, ByteString value) {
    NodeId id;
    id.nodeNamespaceIndex = namespaceIndex;
    id.identifier.emplace<3>(std::move(value));
    return id;
}

// Null needs namespace 0 and a zero or empty identifier of whichever kind is held. Thus i=0 is
// null, but ns=1;i=0 is not.
bool NodeId::isNull() const {
    if (nodeNamespaceIndex != 0) {
        return false;
    }
    switch (idType()) {
        case IdType::Numeric: return numericId() == 0;
        case IdType::String: return stringId().empty();
        case IdType::Guid: return guidId() == Guid{};
        case IdType::ByteString: return byteStringId().empty();
    }
    return false;
}

std::string NodeId::toString() const {
    // Namespace 0 is left out of the text: numeric id 84 prints as "i=84" there and as "ns=2;i=84"
    // in namespace 2.
    std::string out = nodeNamespaceIndex == 0 ? std::string{} : fmt::format("ns={};", nodeNamespaceIndex);
    switch (idType()) {
        case IdType::Numeric: out += fmt::format("i={}", numericId()); break;
        case IdType::String: out += "s=" + stringId(); break;
        case IdType::Guid: {
            auto const& g = guidId();
            out += fmt::format("g={:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1,
                               g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                               g.data4[6], g.data4[7]);
            break;
        }
        case IdType::ByteString: out += "b=" + base64(byteStringId()); break;
    }
    return out;
}

std::size_t NodeIdHash::operator()(NodeId const& id) const {
    // The identifier kind goes into the seed, so a string and a byte string with equal bytes
    // normally hash apart.
    std::size_t seed = std::hash<std::uint32_t>{}(id.namespaceIndex()) * 31 + static_cast<std::size_t>(id.idType());
    switch (id.idType()) {
        case NodeId::IdType::Numeric: return seed * 1000003u ^ std::hash<std::uint32_t>{}(id.numericId());
        case NodeId::IdType::String: return seed * 1000003u ^ std::hash<std::string>{}(id.stringId());
        // Only the first GUID field is hashed. GUIDs that share it land in one bucket and are told
        // apart by equality.
        case NodeId::IdType::Guid: return seed * 1000003u ^ std::hash<std::uint32_t>{}(id.guidId().data1);
        case NodeId::IdType::ByteString: return seed * 1000003u ^ std::hash<std::string>{}(id.byteStringId());
    }
    return seed;
}

// Returns 0 for a scalar as well as for an empty array, so a caller that must tell them apart has
// to ask isArray().
std::size_t Variant::arrayLength() const {
    if (!isArray()) {
        return 0;
    }
    return std::visit(
        [](auto const& values) -> std::size_t {
            // The empty alternative has no size(), so this branch must be settled at compile time.
            if constexpr (std::is_same_v<std::decay_t<decltype(values)>, std::monostate>) {
                return 0;
            } else {
                return values.size();
            }
        },
        valueStorage);
}

void Variant::setArray(bool isArray, std::vector<std::int32_t> dimensions) {
    holdsArray = isArray;
    // Dimensions are dropped for a scalar; stale ones would make equal scalars differ in
    // operator==.
    arrayDimensions = isArray ? std::move(dimensions) : std::vector<std::int32_t>{};
}

bool Variant::operator==(Variant const& other) const {
    // The array flag is part of the value, so a scalar differs from a one-element array with the
    // same content.
    return valueStorage == other.valueStorage && holdsArray == other.holdsArray &&
           arrayDimensions == other.arrayDimensions;
}

bool DiagnosticInfo::empty() const {
    return !symbolicId && !namespaceUri && !localizedText && !locale && !additionalInfo && !innerStatusCode &&
           inner.empty();
}

}  // namespace OstrelIot::OpcUa
