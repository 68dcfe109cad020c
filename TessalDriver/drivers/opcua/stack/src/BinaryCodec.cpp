/*
 * Converts the OPC UA built-in types to their binary form and back, with an encode and a decode
 * overload for each type that must agree field by field. Optional parts are announced by a mask or
 * encoding byte that goes out first, and the decoder reads just the parts it names. The decoder
 * carries a memory budget and a nesting depth that hold across a whole nested value, and checks
 * array lengths against the bytes left. Errors leave as CodecError, at which point the output may
 * be partly written or the target partly filled.
 */
#include "ostrel/opcua/BinaryCodec.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>

namespace OstrelIot::OpcUa {

namespace {

// Node id encoding bytes.
constexpr std::uint8_t TWO_BYTE = 0x00;
constexpr std::uint8_t FOUR_BYTE = 0x01;
constexpr std::uint8_t NUMERIC = 0x02;
constexpr std::uint8_t STRING = 0x03;
constexpr std::uint8_t GUID = 0x04;
constexpr std::uint8_t BYTE_STRING = 0x05;
// The two flags share the encoding byte with the forms above, which use only its low bits.
constexpr std::uint8_t NAMESPACE_URI_FLAG = 0x80;
constexpr std::uint8_t SERVER_INDEX_FLAG = 0x40;

// Variant encoding mask.
constexpr std::uint8_t VARIANT_TYPE_MASK = 0x3F;
constexpr std::uint8_t VARIANT_DIMENSIONS = 0x40;
constexpr std::uint8_t VARIANT_ARRAY = 0x80;

// Data value encoding mask.
constexpr std::uint8_t DV_VALUE = 0x01;
constexpr std::uint8_t DV_STATUS = 0x02;
constexpr std::uint8_t DV_SOURCE_TIMESTAMP = 0x04;
constexpr std::uint8_t DV_SERVER_TIMESTAMP = 0x08;
// The bit order is not the wire order: source picoseconds follow the source timestamp directly,
// ahead of the server timestamp with its lower bit.
constexpr std::uint8_t DV_SOURCE_PICOSECONDS = 0x10;
constexpr std::uint8_t DV_SERVER_PICOSECONDS = 0x20;

// Diagnostic info encoding mask.
constexpr std::uint8_t DI_SYMBOLIC_ID = 0x01;
constexpr std::uint8_t DI_NAMESPACE_URI = 0x02;
constexpr std::uint8_t DI_LOCALIZED_TEXT = 0x04;
// Locale has the higher bit but is sent before the localized text.
constexpr std::uint8_t DI_LOCALE = 0x08;
constexpr std::uint8_t DI_ADDITIONAL_INFO = 0x10;
constexpr std::uint8_t DI_INNER_STATUS_CODE = 0x20;
constexpr std::uint8_t DI_INNER_DIAGNOSTIC_INFO = 0x40;

// Writes the shortest form that fits a numeric id; the other kinds have one form each. The flags
// are merged into the encoding byte, and the caller appends the parts they announce.
void encodeNodeIdBody(BinaryEncoder& e, NodeId const& id, std::uint8_t flags) {
    switch (id.idType()) {
        case NodeId::IdType::Numeric: {
            auto const ns = id.namespaceIndex();
            auto const value = id.numericId();
            // The two-byte form has no room for a namespace, so it serves namespace 0 only. Id 85
            // in namespace 0 takes 2 bytes, while id 5 in namespace 1 needs the four-byte form.
            if (ns == 0 && value <= 0xFF) {
                e.writeByte(TWO_BYTE | flags);
                e.writeByte(static_cast<std::uint8_t>(value));
            } else if (ns <= 0xFF && value <= 0xFFFF) {
                // Id 1025 in namespace 2 fits here in 4 bytes; in namespace 300 it takes the 7
                // bytes of the full numeric form.
                e.writeByte(FOUR_BYTE | flags);
                e.writeByte(static_cast<std::uint8_t>(ns));
                e.writeUInt16(static_cast<std::uint16_t>(value));
            } else {
                e.writeByte(NUMERIC | flags);
                e.writeUInt16(ns);
                e.writeUInt32(value);
            }
            return;
        }
        case NodeId::IdType::String:
            e.writeByte(STRING | flags);
            e.writeUInt16(id.namespaceIndex());
            e.writeString(id.stringId());
            return;
        case NodeId::IdType::Guid:
            e.writeByte(GUID | flags);
            e.writeUInt16(id.namespaceIndex());
            encode(e, id.guidId());
            return;
        case NodeId::IdType::ByteString:
            e.writeByte(BYTE_STRING | flags);
            e.writeUInt16(id.namespaceIndex());
            e.writeString(id.byteStringId());
            return;
    }
}

// Decodes a node id whose encoding byte has already been read (flags
// removed).
NodeId decodeNodeIdBody(BinaryDecoder& d, std::uint8_t encoding) {
    // The namespace is read in a statement of its own in each form that has one. C++ leaves the
    // order of function arguments open, so two reads inside one call could swap the fields.
    switch (encoding) {
        case TWO_BYTE: return NodeId(0, d.readByte());
        case FOUR_BYTE: {
            std::uint16_t const ns = d.readByte();
            return NodeId(ns, d.readUInt16());
        }
        case NUMERIC: {
            std::uint16_t const ns = d.readUInt16();
            return NodeId(ns, d.readUInt32());
        }
        case STRING: {
            std::uint16_t const ns = d.readUInt16();
            return NodeId::string(ns, d.readString());
        }
        case GUID: {
            std::uint16_t const ns = d.readUInt16();
            Guid guid;
            decode(d, guid);
            return NodeId::guid(ns, guid);
        }
        case BYTE_STRING: {
            std::uint16_t const ns = d.readUInt16();
            return NodeId::byteString(ns, d.readString());
        }
        default: BinaryDecoder::fail(fmt::format("invalid node id encoding {:#04x}", encoding));
    }
}

// Turns the storage's runtime index into the compile-time one std::get needs, by trying
// alternative 1, then 2, and so on. Alternative 0 is the empty variant, which the caller handles
// itself.
template <std::size_t I = 1>
void encodeElements(BinaryEncoder& e, Variant::Storage const& storage, bool asArray) {
    if constexpr (I < std::variant_size_v<Variant::Storage>) {
        if (storage.index() == I) {
            auto const& values = std::get<I>(storage);
            if (asArray) {
                encodeArray(e, values);
            } else {
                // A scalar is kept as a list of one and is sent without a length, so a reader will
                // take exactly one value. The variant's mask byte is already in the output when
                // this throws.
                if (values.size() != 1) {
                    throw CodecError(StatusCodes::BadEncodingError, "a scalar variant holds exactly one value");
                }
                // Alternative 1 holds the Booleans, which are written through writeBoolean instead
                // of an encode overload.
                if constexpr (I == 1) {
                    e.writeBoolean(values.front());
                } else {
                    encode(e, values.front());
                }
            }
            return;
        }
        encodeElements<I + 1>(e, storage, asArray);
    }
}

// The counterpart of encodeElements: the type number from the wire is also the index of the
// alternative. A number beyond the last alternative would read nothing, so the caller rejects
// unknown types first.
template <std::size_t I = 1>
void decodeElements(BinaryDecoder& d, Variant::Storage& storage, std::size_t type, bool asArray) {
    if constexpr (I < std::variant_size_v<Variant::Storage>) {
        if (type == I) {
            // Replaces whatever the storage held with an empty list of the chosen type.
            auto& values = storage.template emplace<I>();
            if (asArray) {
                decodeArray(d, values);
            } else if constexpr (I == 1) {
                values.push_back(d.readBoolean());
            } else {
                decode(d, values.emplace_back());
            }
            return;
        }
        decodeElements<I + 1>(d, storage, type, asArray);
    }
}

}  // namespace

// Floating point values travel as their bit pattern, so NaN payloads and negative zero survive.
// 1.0f is written as the integer 0x3F800000.
void BinaryEncoder::writeFloat(float value) { writeUInt32(std::bit_cast<std::uint32_t>(value)); }
void BinaryEncoder::writeDouble(double value) { writeUInt64(std::bit_cast<std::uint64_t>(value)); }

void BinaryEncoder::writeString(std::string_view value) {
    // The length prefix is a signed 32-bit count of bytes, not characters, so a larger size would
    // turn negative in the cast.
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw CodecError(StatusCodes::BadEncodingLimitsExceeded, "string too long to encode");
    }
    writeInt32(static_cast<std::int32_t>(value.size()));
    out.append(value);
}

// Sends an empty string as null, length -1, where writeString sends length 0. readString returns
// an empty string for both.
void BinaryEncoder::writeNullableString(std::string_view value) {
    if (value.empty()) {
        writeInt32(-1);
    } else {
        writeString(value);
    }
}

void BinaryEncoder::writeArrayLength(std::size_t length) {
    if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw CodecError(StatusCodes::BadEncodingLimitsExceeded, "array too long to encode");
    }
    writeInt32(static_cast<std::int32_t>(length));
}

float BinaryDecoder::readFloat() { return std::bit_cast<float>(readUInt32()); }
double BinaryDecoder::readDouble() { return std::bit_cast<double>(readUInt64()); }

std::string BinaryDecoder::readString() {
    std::int32_t const length = readInt32();
    if (length == -1) {
        return {};
    }
    if (length < -1) {
        fail(fmt::format("invalid string length {}", length));
    }
    // The bytes are charged before they are copied, so a string over the budget is never
    // allocated.
    auto bytes = readRaw(static_cast<std::size_t>(length));
    charge(bytes.size());
    return std::string(bytes);
}

void BinaryDecoder::charge(std::size_t bytes) {
    // Comparing before subtracting keeps the unsigned budget from wrapping. With 100 left, a
    // charge of 60 leaves 40 and a further 50 throws; a charge equal to the budget is allowed.
    if (bytes > budget) {
        throw CodecError(StatusCodes::BadEncodingLimitsExceeded, "decoded values exceed the memory limit");
    }
    budget -= bytes;
}

std::size_t BinaryDecoder::readArrayLength(std::size_t minElementSize) {
    std::int32_t const length = readInt32();
    // A null array reads as an empty one.
    if (length == -1) {
        return 0;
    }
    if (length < -1) {
        fail(fmt::format("invalid array length {}", length));
    }
    // Rejects a length the remaining input cannot hold before the caller makes room for it. With
    // 40 bytes left and elements of at least 8, up to 5 pass. Dividing avoids the overflow a
    // multiplication could have, and a minimum size of 0 counts as 1 to avoid dividing by zero.
    if (static_cast<std::size_t>(length) > remaining() / (minElementSize == 0 ? 1 : minElementSize)) {
        fail(fmt::format("array length {} exceeds the remaining {} bytes", length, remaining()));
    }
    return static_cast<std::size_t>(length);
}

BinaryDecoder::Nesting::Nesting(BinaryDecoder& decoder) : decoder(decoder) {
    if (++decoder.depth > MAX_DEPTH) {
        // A constructor that throws gets no destructor call, so the count has to be taken back
        // here.
        --decoder.depth;
        fail("values nested too deeply");
    }
}

void BinaryDecoder::fail(std::string const& what) { throw CodecError(StatusCodes::BadDecodingError, what); }

// --- Guid, NodeId, ExpandedNodeId -----------------------------------------

void encode(BinaryEncoder& e, Guid const& value) {
    // The first three fields go through the integer writers and share their byte order; data4 is
    // written byte by byte in its stored order.
    e.writeUInt32(value.data1);
    e.writeUInt16(value.data2);
    e.writeUInt16(value.data3);
    for (auto byte : value.data4) {
        e.writeByte(byte);
    }
}

void decode(BinaryDecoder& d, Guid& value) {
    value.data1 = d.readUInt32();
    value.data2 = d.readUInt16();
    value.data3 = d.readUInt16();
    for (auto& byte : value.data4) {
        byte = d.readByte();
    }
}

void encode(BinaryEncoder& e, NodeId const& value) { encodeNodeIdBody(e, value, 0); }

void decode(BinaryDecoder& d, NodeId& value) {
    std::uint8_t const encoding = d.readByte();
    // A plain node id has no place for a URI or server index. Ignoring the flags would leave those
    // fields unread and shift everything decoded after them.
    if (encoding & (NAMESPACE_URI_FLAG | SERVER_INDEX_FLAG)) {
        BinaryDecoder::fail("expanded node id where a node id is expected");
    }
    value = decodeNodeIdBody(d, encoding);
}

void encode(BinaryEncoder& e, ExpandedNodeId const& value) {
    // The flags must be known before the body is written, since they go into its first byte, while
    // the fields they announce come after it, URI first.
    std::uint8_t flags = 0;
    if (!value.namespaceUri.empty()) {
        flags |= NAMESPACE_URI_FLAG;
    }
    if (value.serverIndex != 0) {
        flags |= SERVER_INDEX_FLAG;
    }
    encodeNodeIdBody(e, value.nodeId, flags);
    if (flags & NAMESPACE_URI_FLAG) {
        e.writeString(value.namespaceUri);
    }
    if (flags & SERVER_INDEX_FLAG) {
        e.writeUInt32(value.serverIndex);
    }
}

void decode(BinaryDecoder& d, ExpandedNodeId& value) {
    std::uint8_t const encoding = d.readByte();
    // The flags are removed so that the body decoder sees only the form; the full byte is still
    // needed for the two lines below.
    value.nodeId = decodeNodeIdBody(d, encoding & ~(NAMESPACE_URI_FLAG | SERVER_INDEX_FLAG));
    value.namespaceUri = (encoding & NAMESPACE_URI_FLAG) ? d.readString() : std::string{};
    value.serverIndex = (encoding & SERVER_INDEX_FLAG) ? d.readUInt32() : 0;
}

// --- QualifiedName, LocalizedText, ExtensionObject ---------------------------

void encode(BinaryEncoder& e, QualifiedName const& value) {
    e.writeUInt16(value.namespaceIndex);
    e.writeNullableString(value.name);
}

void decode(BinaryDecoder& d, QualifiedName& value) {
    value.namespaceIndex = d.readUInt16();
    value.name = d.readString();
}

void encode(BinaryEncoder& e, LocalizedText const& value) {
    // Empty parts are left out, so a text with neither locale nor text is a single zero byte.
    std::uint8_t const mask = (value.locale.empty() ? 0 : 0x01) | (value.text.empty() ? 0 : 0x02);
    e.writeByte(mask);
    if (mask & 0x01) {
        e.writeString(value.locale);
    }
    if (mask & 0x02) {
        e.writeString(value.text);
    }
}

void decode(BinaryDecoder& d, LocalizedText& value) {
    std::uint8_t const mask = d.readByte();
    value.locale = (mask & 0x01) ? d.readString() : std::string{};
    value.text = (mask & 0x02) ? d.readString() : std::string{};
}

void encode(BinaryEncoder& e, ExtensionObject const& value) {
    encode(e, value.typeId);
    e.writeByte(static_cast<std::uint8_t>(value.encoding));
    // With encoding None not even a length follows. With any other encoding an empty body still
    // writes length 0.
    if (value.encoding != ExtensionObject::Encoding::None) {
        e.writeString(value.body);
    }
}

void decode(BinaryDecoder& d, ExtensionObject& value) {
    decode(d, value.typeId);
    std::uint8_t const encoding = d.readByte();
    // Checked before the cast, so the enum only receives 0, 1 or 2.
    if (encoding > 2) {
        BinaryDecoder::fail(fmt::format("invalid extension object encoding {}", encoding));
    }
    value.encoding = static_cast<ExtensionObject::Encoding>(encoding);
    // The body is kept as bytes whatever its type: a structure the stack
    // does not know is skipped by its length.
    value.body = value.encoding == ExtensionObject::Encoding::None ? std::string{} : d.readString();
}

// --- Variant ----------------------------------------------------------------

void encode(BinaryEncoder& e, Variant const& value) {
    // The empty variant is one zero byte.
    if (value.isEmpty()) {
        e.writeByte(0);
        return;
    }
    std::uint8_t mask = static_cast<std::uint8_t>(value.type());
    if (value.isArray()) {
        mask |= VARIANT_ARRAY;
        // Dimensions are sent only for arrays, which matches the decoder's refusal of dimensions
        // on a scalar.
        if (!value.dimensions().empty()) {
            mask |= VARIANT_DIMENSIONS;
        }
    }
    e.writeByte(mask);
    encodeElements(e, value.storage(), value.isArray());
    if (mask & VARIANT_DIMENSIONS) {
        encodeArray(e, value.dimensions());
    }
}

void decode(BinaryDecoder& d, Variant& value) {
    // A variant can contain further variants, data values or diagnostic infos, so decoding
    // recurses. Each level holds a Nesting, which stops hostile or broken input from exhausting
    // the stack.
    BinaryDecoder::Nesting nesting(d);
    std::uint8_t const mask = d.readByte();
    std::size_t const type = mask & VARIANT_TYPE_MASK;
    bool const isArray = mask & VARIANT_ARRAY;
    bool const hasDimensions = mask & VARIANT_DIMENSIONS;
    // Clears a reused target, which also gives the right result for the null variant below.
    value = Variant();
    if (type == 0) {
        if (mask != 0) {
            BinaryDecoder::fail("null variant with array flags");
        }
        return;
    }
    // The six type bits reach 63, more than there are built-in types; decodeElements would
    // silently read nothing for such a number.
    if (type > static_cast<std::size_t>(BuiltinType::DiagnosticInfo)) {
        BinaryDecoder::fail(fmt::format("unknown variant type {}", type));
    }
    if (hasDimensions && !isArray) {
        BinaryDecoder::fail("variant dimensions without an array");
    }
    decodeElements(d, value.storage(), type, isArray);
    value.setArray(isArray);
    std::vector<std::int32_t> dimensions;
    if (hasDimensions) {
        decodeArray(d, dimensions);
        // The dimensions must describe exactly the elements that were sent.
        std::uint64_t product = 1;
        for (auto dimension : dimensions) {
            if (dimension < 0) {
                BinaryDecoder::fail("negative array dimension");
            }
            // The product is at most 32 bits wide after each round and a dimension at most 31, so
            // this 64-bit multiplication cannot overflow before the check below.
            product *= static_cast<std::uint64_t>(dimension);
            if (product > std::numeric_limits<std::uint32_t>::max()) {
                BinaryDecoder::fail("array dimensions too large");
            }
        }
        // Dimensions 2 and 3 need exactly 6 elements, and a zero dimension fits only an empty
        // array. An empty list is refused separately, because its product stays 1 and would match
        // an array of one element.
        if (dimensions.empty() || product != value.arrayLength()) {
            BinaryDecoder::fail("array dimensions do not match the array length");
        }
        value.setArray(true, std::move(dimensions));
    }
}

// --- DataValue --------------------------------------------------------------

void encode(BinaryEncoder& e, DataValue const& value) {
    // Each field that is set gets its bit, so a reader can tell an absent status from an explicit
    // Good.
    std::uint8_t mask = 0;
    if (value.value) mask |= DV_VALUE;
    if (value.status) mask |= DV_STATUS;
    if (value.sourceTimestamp) mask |= DV_SOURCE_TIMESTAMP;
    if (value.serverTimestamp) mask |= DV_SERVER_TIMESTAMP;
    if (value.sourcePicoseconds) mask |= DV_SOURCE_PICOSECONDS;
    if (value.serverPicoseconds) mask |= DV_SERVER_PICOSECONDS;
    e.writeByte(mask);
    if (value.value) encode(e, *value.value);
    if (value.status) e.writeUInt32(*value.status);
    if (value.sourceTimestamp) e.writeInt64(*value.sourceTimestamp);
    // Each picosecond field directly follows its timestamp; the decoder reads in this same order.
    if (value.sourcePicoseconds) e.writeUInt16(*value.sourcePicoseconds);
    if (value.serverTimestamp) e.writeInt64(*value.serverTimestamp);
    if (value.serverPicoseconds) e.writeUInt16(*value.serverPicoseconds);
}

void decode(BinaryDecoder& d, DataValue& value) {
    // The data value and the variant inside it each take a level, so a data value holding a scalar
    // uses two.
    BinaryDecoder::Nesting nesting(d);
    std::uint8_t const mask = d.readByte();
    // Fields whose bits are missing must end up unset, not keep values from an earlier use of the
    // target.
    value = DataValue();
    if (mask & DV_VALUE) decode(d, value.value.emplace());
    if (mask & DV_STATUS) value.status = d.readUInt32();
    if (mask & DV_SOURCE_TIMESTAMP) value.sourceTimestamp = d.readInt64();
    if (mask & DV_SOURCE_PICOSECONDS) value.sourcePicoseconds = d.readUInt16();
    if (mask & DV_SERVER_TIMESTAMP) value.serverTimestamp = d.readInt64();
    if (mask & DV_SERVER_PICOSECONDS) value.serverPicoseconds = d.readUInt16();
}

// --- DiagnosticInfo ---------------------------------------------------------

void encode(BinaryEncoder& e, DiagnosticInfo const& value) {
    std::uint8_t mask = 0;
    if (value.symbolicId) mask |= DI_SYMBOLIC_ID;
    if (value.namespaceUri) mask |= DI_NAMESPACE_URI;
    if (value.localizedText) mask |= DI_LOCALIZED_TEXT;
    if (value.locale) mask |= DI_LOCALE;
    if (value.additionalInfo) mask |= DI_ADDITIONAL_INFO;
    if (value.innerStatusCode) mask |= DI_INNER_STATUS_CODE;
    // The inner list serves as an optional value: only its first element is ever sent, and
    // decoding adds at most one.
    if (!value.inner.empty()) mask |= DI_INNER_DIAGNOSTIC_INFO;
    e.writeByte(mask);
    if (value.symbolicId) e.writeInt32(*value.symbolicId);
    if (value.namespaceUri) e.writeInt32(*value.namespaceUri);
    // Locale goes before localized text, against the order of their mask bits; swapping them would
    // exchange two integers without any decoding error.
    if (value.locale) e.writeInt32(*value.locale);
    if (value.localizedText) e.writeInt32(*value.localizedText);
    if (value.additionalInfo) e.writeString(*value.additionalInfo);
    if (value.innerStatusCode) e.writeUInt32(*value.innerStatusCode);
    if (!value.inner.empty()) encode(e, value.inner.front());
}

void decode(BinaryDecoder& d, DiagnosticInfo& value) {
    // Inner infos form a chain, and each link counts towards the depth limit.
    BinaryDecoder::Nesting nesting(d);
    std::uint8_t const mask = d.readByte();
    value = DiagnosticInfo();
    if (mask & DI_SYMBOLIC_ID) value.symbolicId = d.readInt32();
    if (mask & DI_NAMESPACE_URI) value.namespaceUri = d.readInt32();
    if (mask & DI_LOCALE) value.locale = d.readInt32();
    if (mask & DI_LOCALIZED_TEXT) value.localizedText = d.readInt32();
    if (mask & DI_ADDITIONAL_INFO) value.additionalInfo = d.readString();
    if (mask & DI_INNER_STATUS_CODE) value.innerStatusCode = d.readUInt32();
    // The inner info comes last and is decoded in place, recursively, after all fields of the
    // outer one.
    if (mask & DI_INNER_DIAGNOSTIC_INFO) decode(d, value.inner.emplace_back());
}

}  // namespace OstrelIot::OpcUa
