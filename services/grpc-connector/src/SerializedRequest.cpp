/*
 * Holds a serialised request as one shared, immutable string, and builds such a string field by
 * field when the payload is given as a callback. The plan's constructor runs that callback once to
 * add up the sizes, and make() runs it again to write into a block of that size. Both passes take
 * their lengths from fieldBytes, so they agree as long as the callback gives the same fields. A
 * difference in either direction throws std::logic_error, so no malformed request is returned.
 */
#include "SerializedRequest.hpp"

#include "ostrel/core/HeapBytes.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace OstrelIot::gRPCConnector {

namespace {

using google::protobuf::io::CodedOutputStream;

// The tag of a length-delimited field (a text, a byte string or a message).
std::uint32_t lengthDelimitedTag(int number) { return (static_cast<std::uint32_t>(number) << 3) | 2; }

// A length-delimited field of that many bytes on the wire: tag, length, bytes.
std::size_t fieldBytes(int number, std::size_t length) {
    // Field 3 with 300 bytes: the tag (3 << 3) | 2 = 26 takes one byte, the length 300 takes two,
    // so 303 in all.
    return CodedOutputStream::VarintSize32(lengthDelimitedTag(number)) +
           CodedOutputStream::VarintSize64(static_cast<std::uint64_t>(length)) + length;
}

// Writes into a block sized in advance, never past it.
class FieldWriter {
public:
    explicit FieldWriter(std::string& bytes)
        : out(reinterpret_cast<std::uint8_t*>(bytes.data())), end(out + bytes.size()) {}

    void header(int number, std::size_t length) {
        // One check covers tag, length and content, because the array writes that follow do no
        // bounds checking themselves.
        room(fieldBytes(number, length));
        out = CodedOutputStream::WriteTagToArray(lengthDelimitedTag(number), out);
        out = CodedOutputStream::WriteVarint64ToArray(static_cast<std::uint64_t>(length), out);
    }
    void text(int number, std::string const& text) {
        header(number, text.size());
        out = CodedOutputStream::WriteRawToArray(text.data(), static_cast<int>(text.size()), out);
    }
    void message(int number, google::protobuf::MessageLite const& message) {
        // ByteSizeLong keeps the sizes the write below takes.
        header(number, message.ByteSizeLong());
        out = message.SerializeWithCachedSizesToArray(out);
    }
    std::size_t left() const { return static_cast<std::size_t>(end - out); }

private:
    void room(std::size_t needed) const {
        if (needed > left()) throw std::logic_error("a device-twin request grew past the size it was given");
    }

    std::uint8_t* out;
    std::uint8_t* const end;
};

}  // namespace

SerializedRequest::SerializedRequest(Kind kind, std::string bytes)
    : requestKind(kind), shared(std::make_shared<std::string const>(std::move(bytes))) {}

SerializedRequest SerializedRequest::of(Kind kind, google::protobuf::MessageLite const& request) {
    return SerializedRequest(kind, request.SerializeAsString());
}

std::size_t SerializedRequest::heapBytesOf(std::size_t size) {
    static std::size_t const inside = std::string().capacity();
    // Up to its inline capacity a string's characters lie inside the string object, so only a
    // longer one has a block of its own; the 1 is for the terminator.
    return (size > inside ? heapBlockBytes(size + 1) : 0) + sharedObjectBytes<std::string>();
}

RequestPlan::RequestPlan(SerializedRequest::Kind kind, std::vector<std::string> texts, PayloadFields payload)
    : requestKind(kind), texts(std::move(texts)), payload(std::move(payload)) {
    // The member, not the parameter of the same name, which has been moved from by now.
    this->payload([this](int number, google::protobuf::MessageLite const& message) {
        payloadBytes += fieldBytes(number, message.ByteSizeLong());
    });
    int number = 0;
    for (auto const& text : this->texts) {
        ++number;
        // An empty text still uses up its number: with the texts "a" and "", the payload is field
        // 3 and field 2 is absent.
        if (!text.empty()) requestBytes += fieldBytes(number, text.size());
    }
    if (payloadBytes > 0) requestBytes += fieldBytes(number + 1, payloadBytes);
}

SerializedRequest RequestPlan::make() const {
    std::string bytes(requestBytes, '\0');
    FieldWriter writer(bytes);
    int number = 0;
    for (auto const& text : texts) {
        ++number;
        if (!text.empty()) writer.text(number, text);
    }
    if (payloadBytes > 0) {
        writer.header(number + 1, payloadBytes);
        payload([&writer](int field, google::protobuf::MessageLite const& message) { writer.message(field, message); });
    }
    // Bytes left over would stay as zeros at the end, which a protobuf parser rejects.
    if (writer.left() != 0) {
        throw std::logic_error(fmt::format("a device-twin request sized at {} bytes was written in {}", requestBytes,
                                           requestBytes - writer.left()));
    }
    return SerializedRequest(requestKind, std::move(bytes));
}

}  // namespace OstrelIot::gRPCConnector
