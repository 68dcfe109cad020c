/*
 * Gives the codec and the service structures their C++ value types. One number ties the parts
 * together: a BuiltinType id is also the index of its alternative in Variant's storage and the key
 * of BuiltinTraits, which yields the element type. Callers name that id when they build or read a
 * Variant, because several ids share one C++ type. Variant and DataValue can contain each other,
 * and DiagnosticInfo can contain itself, so they are declared ahead and nested through vectors,
 * and the Variant factories come last. Optional members record whether a field is present, apart
 * from its value.
 */
#pragma once

#include "ostrel/opcua/StatusCode.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace OstrelIot::OpcUa {

// The built-in types of OPC UA binary encoding, numbered by their type ids.
enum class BuiltinType : std::uint8_t {
    // Matches std::monostate, the first alternative of Variant::Storage, so an empty variant has
    // this type. The ids that follow are storage indexes too: renumbering one here without moving
    // its vector there would make Variant report the wrong type.
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

std::string_view builtinTypeName(BuiltinType type);

// 100-nanosecond intervals since 1601-01-01 UTC.
using DateTime = std::int64_t;
// Bytes; also used for String (UTF-8) and XmlElement.
using ByteString = std::string;

DateTime dateTimeNow();
// One millisecond is 10,000 DateTime units, and Unix time 0 is the DateTime 116444736000000000, as
// 11,644,473,600 seconds lie between the starts of 1601 and 1970.
DateTime dateTimeFromUnixMilliseconds(std::int64_t milliseconds);
std::int64_t dateTimeToUnixMilliseconds(DateTime value);

// The first three fields are integers and data4 is plain bytes, so byte order matters for the
// former alone. 4 + 2 + 2 + 8 gives the 16 bytes that minEncodedSize in the codec counts for one
// Guid.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    bool operator==(Guid const&) const = default;
};

class NodeId {
public:
    // The values are the indexes of the identifier alternatives below, which idType() relies on,
    // so the two orders must change together.
    enum class IdType : std::uint8_t { Numeric = 0, String = 1, Guid = 2, ByteString = 3 };

    NodeId() = default;
    NodeId(std::uint16_t namespaceIndex, std::uint32_t numeric)
        : nodeNamespaceIndex(namespaceIndex), identifier(numeric) {}

    static NodeId numeric(std::uint16_t namespaceIndex, std::uint32_t value) { return {namespaceIndex, value}; }
    static NodeId string(std::uint16_t namespaceIndex, std::string value);
    static NodeId guid(std::uint16_t namespaceIndex, Guid value);
    // Takes the same C++ type as string(), since ByteString is std::string; the choice of factory
    // is what decides the kind of the id.
    static NodeId byteString(std::uint16_t namespaceIndex, ByteString value);

    std::uint16_t namespaceIndex() const { return nodeNamespaceIndex; }
    IdType idType() const { return static_cast<IdType>(identifier.index()); }
    // The four getters do not convert: asking for a kind other than idType() throws
    // std::bad_variant_access.
    std::uint32_t numericId() const { return std::get<0>(identifier); }
    std::string const& stringId() const { return std::get<1>(identifier); }
    Guid const& guidId() const { return std::get<2>(identifier); }
    ByteString const& byteStringId() const { return std::get<3>(identifier); }

    // Namespace 0 and numeric id 0: "no node".
    bool isNull() const;
    // The standard text form: "i=2255", "ns=2;s=Motor.Speed", "ns=1;g=...", "ns=1;b=<base64>".
    std::string toString() const;

    // The kind counts as well as the content: a string id and a byte string id with the same bytes
    // differ, because their variant indexes differ.
    bool operator==(NodeId const&) const = default;

private:
    std::uint16_t nodeNamespaceIndex = 0;
    // std::string appears twice here, for String and for ByteString, so access goes by index;
    // std::get by type would not compile for it. The initial value is numeric 0, which together
    // with namespace index 0 makes a default NodeId the null one.
    std::variant<std::uint32_t, std::string, Guid, ByteString> identifier{std::uint32_t{0}};
};

// Lets a NodeId be the key of an unordered container. It has to agree with NodeId's ==: equal ids
// must give equal hashes, or lookups miss entries.
struct NodeIdHash {
    std::size_t operator()(NodeId const& id) const;
};

struct ExpandedNodeId {
    NodeId nodeId;
    std::string namespaceUri;  // empty: none
    std::uint32_t serverIndex = 0;
    // Compares the fields as they stand: one node written once with a namespace index and once
    // with a namespace URI gives two unequal values.
    bool operator==(ExpandedNodeId const&) const = default;
};

struct QualifiedName {
    std::uint16_t namespaceIndex = 0;
    std::string name;
    bool operator==(QualifiedName const&) const = default;
};

// Empty locale or text means the field is absent on the wire.
struct LocalizedText {
    // Since empty stands for absent, a reader cannot tell an empty text that was sent from one
    // that was left out.
    std::string locale;
    std::string text;
    bool operator==(LocalizedText const&) const = default;
};

// A structure the stack does not know is kept as its encoded body, so that
// it can be skipped by its length and passed on unchanged.
struct ExtensionObject {
    enum class Encoding : std::uint8_t { None = 0, ByteString = 1, Xml = 2 };
    // For a binary body this is the id of the type's encoding node, not of the data type itself;
    // makeExtensionObject fills in BINARY_ENCODING_ID.
    NodeId typeId;
    Encoding encoding = Encoding::None;
    ByteString body;
    bool operator==(ExtensionObject const&) const = default;
};

struct DataValue;
struct DiagnosticInfo;
class Variant;

// The primary template stays undefined, so using an id without a mapping, such as Null, is a
// compile error.
template <BuiltinType T>
struct BuiltinTraits;
#define OSTREL_OPCUA_BUILTIN(NAME, TYPE)      \
    template <>                               \
    struct BuiltinTraits<BuiltinType::NAME> { \
        using type = TYPE;                    \
    };
// The mapping cannot be reversed: Int64 and DateTime are both std::int64_t, and String, ByteString
// and XmlElement are all std::string.
OSTREL_OPCUA_BUILTIN(Boolean, bool)
OSTREL_OPCUA_BUILTIN(SByte, std::int8_t)
OSTREL_OPCUA_BUILTIN(Byte, std::uint8_t)
OSTREL_OPCUA_BUILTIN(Int16, std::int16_t)
OSTREL_OPCUA_BUILTIN(UInt16, std::uint16_t)
OSTREL_OPCUA_BUILTIN(Int32, std::int32_t)
OSTREL_OPCUA_BUILTIN(UInt32, std::uint32_t)
OSTREL_OPCUA_BUILTIN(Int64, std::int64_t)
OSTREL_OPCUA_BUILTIN(UInt64, std::uint64_t)
OSTREL_OPCUA_BUILTIN(Float, float)
OSTREL_OPCUA_BUILTIN(Double, double)
OSTREL_OPCUA_BUILTIN(String, std::string)
OSTREL_OPCUA_BUILTIN(DateTime, DateTime)
OSTREL_OPCUA_BUILTIN(Guid, Guid)
OSTREL_OPCUA_BUILTIN(ByteString, ByteString)
OSTREL_OPCUA_BUILTIN(XmlElement, std::string)
OSTREL_OPCUA_BUILTIN(NodeId, NodeId)
OSTREL_OPCUA_BUILTIN(ExpandedNodeId, ExpandedNodeId)
OSTREL_OPCUA_BUILTIN(StatusCode, StatusCode)
OSTREL_OPCUA_BUILTIN(QualifiedName, QualifiedName)
OSTREL_OPCUA_BUILTIN(LocalizedText, LocalizedText)
OSTREL_OPCUA_BUILTIN(ExtensionObject, ExtensionObject)
OSTREL_OPCUA_BUILTIN(DataValue, DataValue)
OSTREL_OPCUA_BUILTIN(Variant, Variant)
OSTREL_OPCUA_BUILTIN(DiagnosticInfo, DiagnosticInfo)
#undef OSTREL_OPCUA_BUILTIN

template <BuiltinType T>
using BuiltinValue = typename BuiltinTraits<T>::type;

// A value of any built-in type: empty, one scalar, or an array (with
// optional dimensions for matrices). Elements are kept in a vector of the
// type's own C++ type; a scalar is a vector of one element.
class Variant {
public:
    using Storage =
        std::variant<std::monostate, std::vector<bool>, std::vector<std::int8_t>, std::vector<std::uint8_t>,
                     std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<std::int32_t>,
                     std::vector<std::uint32_t>, std::vector<std::int64_t>, std::vector<std::uint64_t>,
                     std::vector<float>, std::vector<double>, std::vector<std::string>, std::vector<DateTime>,
                     std::vector<Guid>, std::vector<ByteString>, std::vector<std::string>, std::vector<NodeId>,
                     std::vector<ExpandedNodeId>, std::vector<StatusCode>, std::vector<QualifiedName>,
                     std::vector<LocalizedText>, std::vector<ExtensionObject>, std::vector<DataValue>,
                     std::vector<Variant>, std::vector<DiagnosticInfo>>;

    Variant() = default;

    // T cannot be deduced from the argument, so the caller names it, as in
    // scalar<BuiltinType::Int32>(5).
    template <BuiltinType T>
    static Variant scalar(BuiltinValue<T> value);
    template <BuiltinType T>
    static Variant array(std::vector<BuiltinValue<T>> values, std::vector<std::int32_t> dimensions = {});

    BuiltinType type() const { return static_cast<BuiltinType>(valueStorage.index()); }
    bool isEmpty() const { return valueStorage.index() == 0; }
    bool isScalar() const { return !isEmpty() && !holdsArray; }
    bool isArray() const { return !isEmpty() && holdsArray; }
    // Number of elements of an array; 0 for a scalar or an empty variant.
    std::size_t arrayLength() const;
    std::vector<std::int32_t> const& dimensions() const { return arrayDimensions; }

    // Works for scalars and arrays alike, a scalar giving a vector of one; a T other than type()
    // throws std::bad_variant_access.
    template <BuiltinType T>
    std::vector<BuiltinValue<T>> const& elements() const {
        return std::get<static_cast<std::size_t>(T)>(valueStorage);
    }
    template <BuiltinType T>
    std::vector<BuiltinValue<T>>& elements() {
        return std::get<static_cast<std::size_t>(T)>(valueStorage);
    }
    // The scalar value; throws std::bad_variant_access for another type.
    template <BuiltinType T>
    BuiltinValue<T> const& value() const {
        return elements<T>().front();
    }

    Storage const& storage() const { return valueStorage; }
    // Writing through this can change the type, but it leaves holdsArray and the dimensions as
    // they were, so they have to be brought in line separately.
    Storage& storage() { return valueStorage; }
    void setArray(bool isArray, std::vector<std::int32_t> dimensions = {});

    bool operator==(Variant const& other) const;

private:
    Storage valueStorage;
    // Tells a scalar from an array of one element, whose storage looks the same. It means nothing
    // while the variant is empty, which is why isScalar() and isArray() check for that first.
    bool holdsArray = false;
    std::vector<std::int32_t> arrayDimensions;
};

struct DataValue {
    // Unset and set to an empty Variant are two different states, and == tells them apart.
    std::optional<Variant> value;
    // Unset and Good give the same statusOrGood(), yet the two data values compare unequal.
    std::optional<StatusCode> status;
    std::optional<DateTime> sourceTimestamp;
    std::optional<std::uint16_t> sourcePicoseconds;
    std::optional<DateTime> serverTimestamp;
    std::optional<std::uint16_t> serverPicoseconds;

    // A missing status means Good.
    StatusCode statusOrGood() const { return status.value_or(StatusCodes::Good); }
    bool operator==(DataValue const&) const = default;
};

struct DiagnosticInfo {
    // This and the next three integers are indexes into the stringTable of the ResponseHeader, not
    // codes or text.
    std::optional<std::int32_t> symbolicId;
    std::optional<std::int32_t> namespaceUri;
    std::optional<std::int32_t> localizedText;
    std::optional<std::int32_t> locale;
    std::optional<std::string> additionalInfo;
    std::optional<StatusCode> innerStatusCode;
    // Holds at most one element: the nested diagnostic information.
    std::vector<DiagnosticInfo> inner;

    bool empty() const;
    bool operator==(DiagnosticInfo const&) const = default;
};

// Defined here, where every element type is complete.
template <BuiltinType T>
Variant Variant::scalar(BuiltinValue<T> value) {
    Variant v;
    // Emplaces by index because the element type alone can be ambiguous. The arguments 1 and value
    // build a vector of one element: scalar<BuiltinType::Int32>(5) puts {5} into alternative 6.
    v.valueStorage.template emplace<static_cast<std::size_t>(T)>(1, std::move(value));
    return v;
}

template <BuiltinType T>
Variant Variant::array(std::vector<BuiltinValue<T>> values, std::vector<std::int32_t> dimensions) {
    Variant v;
    v.valueStorage.template emplace<static_cast<std::size_t>(T)>(std::move(values));
    // Set even when the vector is empty, so an array of length 0 still has type T and is not an
    // empty variant.
    v.holdsArray = true;
    v.arrayDimensions = std::move(dimensions);
    return v;
}

}  // namespace OstrelIot::OpcUa
