#pragma once

// Encoding and decoding of the service structures from one list of fields
// per structure, in wire order:
//
//     OSTREL_OPCUA_FIELDS(ReadValueId, v.nodeId, v.attributeId, nullable(v.indexRange), v.dataEncoding)
//
// defines both encode and decode of the structure. How a field travels
// follows from its type, written once per kind here: enumerations as
// UInt32, vectors as arrays, everything else through the encode/decode
// overloads of BinaryCodec.hpp. The one choice a type cannot make is marked
// in the list: a text that goes out as null when it is empty (nullable);
// both forms read back the same way.

#include "ostrel/opcua/BinaryCodec.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace OstrelIot::OpcUa::Fields {

template <typename Text>
struct Nullable {
    Text& text;
};

// A text field written as null when empty; `Text` is const when encoding.
template <typename Text>
Nullable<Text> nullable(Text& text) {
    return {text};
}

template <typename T>
inline constexpr bool isVector = false;
template <typename T, typename A>
inline constexpr bool isVector<std::vector<T, A>> = true;

class Writer {
public:
    explicit Writer(BinaryEncoder& e) : encoder(e) {}
    template <typename... Field>
    void operator()(Field const&... fields) const {
        (write(fields), ...);
    }

private:
    template <typename Text>
    void write(Nullable<Text> const& field) const {
        encoder.writeNullableString(field.text);
    }
    template <typename T>
    void write(T const& value) const {
        if constexpr (std::is_enum_v<T>) {
            encoder.writeUInt32(static_cast<std::uint32_t>(value));
        } else if constexpr (isVector<T>) {
            encodeArray(encoder, value);
        } else {
            encode(encoder, value);
        }
    }

    BinaryEncoder& encoder;
};

class Reader {
public:
    explicit Reader(BinaryDecoder& d) : decoder(d) {}
    template <typename... Field>
    void operator()(Field&&... fields) const {
        (read(std::forward<Field>(fields)), ...);
    }

private:
    template <typename Text>
    void read(Nullable<Text> field) const {
        field.text = decoder.readString();
    }
    template <typename T>
    void read(T& value) const {
        if constexpr (std::is_enum_v<T>) {
            value = static_cast<T>(decoder.readUInt32());
        } else if constexpr (isVector<T>) {
            decodeArray(decoder, value);
        } else {
            decode(decoder, value);
        }
    }

    BinaryDecoder& decoder;
};

}  // namespace OstrelIot::OpcUa::Fields

// Defines encode and decode of TYPE from its fields, each named as v.<member>
// (or nullable(v.<member>)) in wire order.
#define OSTREL_OPCUA_FIELDS(TYPE, ...)             \
    void encode(BinaryEncoder& e, TYPE const& v) { \
        using Fields::nullable;                    \
        Fields::Writer{e}(__VA_ARGS__);            \
    }                                              \
    void decode(BinaryDecoder& d, TYPE& v) {       \
        using Fields::nullable;                    \
        Fields::Reader{d}(__VA_ARGS__);            \
    }
