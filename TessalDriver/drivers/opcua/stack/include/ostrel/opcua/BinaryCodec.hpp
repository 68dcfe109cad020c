#pragma once

#include "ostrel/opcua/BuiltinTypes.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::OpcUa {

// Thrown by the decoder for input that is truncated, malformed or beyond the
// limits below, and by the encoder for values the wire form cannot carry.
class CodecError : public std::runtime_error {
public:
    CodecError(StatusCode code, std::string const& what) : std::runtime_error(what), statusCode(code) {}
    StatusCode code() const { return statusCode; }

private:
    StatusCode statusCode;
};

// Appends the OPC UA binary form (little endian) to a byte buffer.
class BinaryEncoder {
public:
    explicit BinaryEncoder(std::string& out) : out(out) {}

    void writeBoolean(bool value) { writeByte(value ? 1 : 0); }
    void writeByte(std::uint8_t value) { out.push_back(static_cast<char>(value)); }
    void writeSByte(std::int8_t value) { writeByte(static_cast<std::uint8_t>(value)); }
    void writeUInt16(std::uint16_t value) { writeLittleEndian(value); }
    void writeInt16(std::int16_t value) { writeLittleEndian(static_cast<std::uint16_t>(value)); }
    void writeUInt32(std::uint32_t value) { writeLittleEndian(value); }
    void writeInt32(std::int32_t value) { writeLittleEndian(static_cast<std::uint32_t>(value)); }
    void writeUInt64(std::uint64_t value) { writeLittleEndian(value); }
    void writeInt64(std::int64_t value) { writeLittleEndian(static_cast<std::uint64_t>(value)); }
    void writeFloat(float value);
    void writeDouble(double value);
    // A String or ByteString: Int32 length, then the bytes.
    void writeString(std::string_view value);
    // Structure fields where "not set" is the natural meaning of an empty
    // text (URIs, index ranges, audit ids) go out as null (length -1).
    void writeNullableString(std::string_view value);
    void writeRaw(std::string_view bytes) { out.append(bytes); }
    void writeArrayLength(std::size_t length);

    std::string& buffer() { return out; }
    std::size_t size() const { return out.size(); }

private:
    template <typename T>
    void writeLittleEndian(T value) {
        char bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
        out.append(bytes, sizeof(T));
    }

    std::string& out;
};

// Reads the OPC UA binary form from a byte range it does not own. Every
// length read from the input is checked against the bytes that remain, so
// hostile input fails with CodecError instead of reading past the end or
// allocating without bound; nesting (variants in variants, diagnostic
// infos) is limited in depth.
class BinaryDecoder {
public:
    static constexpr int MAX_DEPTH = 64;

    explicit BinaryDecoder(std::string_view bytes)
        : data(reinterpret_cast<std::uint8_t const*>(bytes.data())), size(bytes.size()) {}

    bool readBoolean() { return readByte() != 0; }
    std::uint8_t readByte() {
        need(1);
        return data[pos++];
    }
    std::int8_t readSByte() { return static_cast<std::int8_t>(readByte()); }
    std::uint16_t readUInt16() { return readLittleEndian<std::uint16_t>(); }
    std::int16_t readInt16() { return static_cast<std::int16_t>(readUInt16()); }
    std::uint32_t readUInt32() { return readLittleEndian<std::uint32_t>(); }
    std::int32_t readInt32() { return static_cast<std::int32_t>(readUInt32()); }
    std::uint64_t readUInt64() { return readLittleEndian<std::uint64_t>(); }
    std::int64_t readInt64() { return static_cast<std::int64_t>(readUInt64()); }
    float readFloat();
    double readDouble();
    // A null String or ByteString (length -1) reads as empty.
    std::string readString();
    std::string_view readRaw(std::size_t length) {
        need(length);
        std::string_view view(reinterpret_cast<char const*>(data + pos), length);
        pos += length;
        return view;
    }
    // An array length, -1 (null) reading as 0. minElementSize is the least
    // number of bytes one element occupies: a length that the remaining
    // bytes cannot hold is rejected before anything is allocated.
    std::size_t readArrayLength(std::size_t minElementSize = 1);

    // Decoded values may take far more memory than their bytes on the wire
    // (an empty data value is one byte): every array and string charges its
    // in-memory size against this budget.
    void charge(std::size_t bytes);
    void setMemoryBudget(std::size_t bytes) { budget = bytes; }

    std::size_t position() const { return pos; }
    std::size_t remaining() const { return size - pos; }
    void skip(std::size_t length) { need(length), pos += length; }

    // Guards one level of nesting for as long as it lives.
    class Nesting {
    public:
        explicit Nesting(BinaryDecoder& decoder);
        ~Nesting() { --decoder.depth; }
        Nesting(Nesting const&) = delete;
        Nesting& operator=(Nesting const&) = delete;

    private:
        BinaryDecoder& decoder;
    };

    [[noreturn]] static void fail(std::string const& what);

private:
    void need(std::size_t length) const {
        if (length > size - pos) {
            fail("unexpected end of data");
        }
    }
    template <typename T>
    T readLittleEndian() {
        need(sizeof(T));
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<T>(static_cast<T>(data[pos + i]) << (8 * i));
        }
        pos += sizeof(T);
        return value;
    }

    std::uint8_t const* data;
    std::size_t size;
    std::size_t pos = 0;
    int depth = 0;
    std::size_t budget = DEFAULT_MEMORY_BUDGET;

public:
    static constexpr std::size_t DEFAULT_MEMORY_BUDGET = 128u << 20;
};

// The built-in types.
void encode(BinaryEncoder& e, Guid const& value);
void encode(BinaryEncoder& e, NodeId const& value);
void encode(BinaryEncoder& e, ExpandedNodeId const& value);
void encode(BinaryEncoder& e, QualifiedName const& value);
void encode(BinaryEncoder& e, LocalizedText const& value);
void encode(BinaryEncoder& e, ExtensionObject const& value);
void encode(BinaryEncoder& e, Variant const& value);
void encode(BinaryEncoder& e, DataValue const& value);
void encode(BinaryEncoder& e, DiagnosticInfo const& value);

void decode(BinaryDecoder& d, Guid& value);
void decode(BinaryDecoder& d, NodeId& value);
void decode(BinaryDecoder& d, ExpandedNodeId& value);
void decode(BinaryDecoder& d, QualifiedName& value);
void decode(BinaryDecoder& d, LocalizedText& value);
void decode(BinaryDecoder& d, ExtensionObject& value);
void decode(BinaryDecoder& d, Variant& value);
void decode(BinaryDecoder& d, DataValue& value);
void decode(BinaryDecoder& d, DiagnosticInfo& value);

// Scalars and strings through the same overload set, so that structures and
// arrays can be written generically.
inline void encode(BinaryEncoder& e, bool value) { e.writeBoolean(value); }
inline void encode(BinaryEncoder& e, std::int8_t value) { e.writeSByte(value); }
inline void encode(BinaryEncoder& e, std::uint8_t value) { e.writeByte(value); }
inline void encode(BinaryEncoder& e, std::int16_t value) { e.writeInt16(value); }
inline void encode(BinaryEncoder& e, std::uint16_t value) { e.writeUInt16(value); }
inline void encode(BinaryEncoder& e, std::int32_t value) { e.writeInt32(value); }
inline void encode(BinaryEncoder& e, std::uint32_t value) { e.writeUInt32(value); }
inline void encode(BinaryEncoder& e, std::int64_t value) { e.writeInt64(value); }
inline void encode(BinaryEncoder& e, std::uint64_t value) { e.writeUInt64(value); }
inline void encode(BinaryEncoder& e, float value) { e.writeFloat(value); }
inline void encode(BinaryEncoder& e, double value) { e.writeDouble(value); }
inline void encode(BinaryEncoder& e, std::string const& value) { e.writeString(value); }

inline void decode(BinaryDecoder& d, bool& value) { value = d.readBoolean(); }
inline void decode(BinaryDecoder& d, std::int8_t& value) { value = d.readSByte(); }
inline void decode(BinaryDecoder& d, std::uint8_t& value) { value = d.readByte(); }
inline void decode(BinaryDecoder& d, std::int16_t& value) { value = d.readInt16(); }
inline void decode(BinaryDecoder& d, std::uint16_t& value) { value = d.readUInt16(); }
inline void decode(BinaryDecoder& d, std::int32_t& value) { value = d.readInt32(); }
inline void decode(BinaryDecoder& d, std::uint32_t& value) { value = d.readUInt32(); }
inline void decode(BinaryDecoder& d, std::int64_t& value) { value = d.readInt64(); }
inline void decode(BinaryDecoder& d, std::uint64_t& value) { value = d.readUInt64(); }
inline void decode(BinaryDecoder& d, float& value) { value = d.readFloat(); }
inline void decode(BinaryDecoder& d, double& value) { value = d.readDouble(); }
inline void decode(BinaryDecoder& d, std::string& value) { value = d.readString(); }

template <typename T>
void encodeArray(BinaryEncoder& e, std::vector<T> const& values) {
    e.writeArrayLength(values.size());
    for (auto const& value : values) {
        encode(e, value);
    }
}
inline void encodeArray(BinaryEncoder& e, std::vector<bool> const& values) {
    e.writeArrayLength(values.size());
    for (bool value : values) {
        e.writeBoolean(value);
    }
}

// The least bytes one encoded element of T occupies.
template <typename T>
constexpr std::size_t minEncodedSize() {
    if constexpr (std::is_arithmetic_v<T>) {
        return sizeof(T);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Guid>) {
        return std::is_same_v<T, Guid> ? 16 : 4;
    } else {
        return 1;
    }
}

template <typename T>
void decodeArray(BinaryDecoder& d, std::vector<T>& values) {
    std::size_t const length = d.readArrayLength(minEncodedSize<T>());
    d.charge(length * sizeof(T));
    values.clear();
    values.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        if constexpr (std::is_same_v<T, bool>) {
            values.push_back(d.readBoolean());
        } else {
            decode(d, values.emplace_back());
        }
    }
}

// Encodes one value into a fresh buffer / decodes a whole buffer, which
// must be used up entirely.
template <typename T>
std::string encodeToBytes(T const& value) {
    std::string out;
    BinaryEncoder e(out);
    encode(e, value);
    return out;
}

template <typename T>
T decodeFromBytes(std::string_view bytes) {
    BinaryDecoder d(bytes);
    T value{};
    decode(d, value);
    if (d.remaining() != 0) {
        BinaryDecoder::fail("trailing bytes after the value");
    }
    return value;
}

}  // namespace OstrelIot::OpcUa
