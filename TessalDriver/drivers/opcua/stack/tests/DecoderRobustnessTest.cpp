// Outside bytes never crash the decoder: truncated, random and hostile input
// ends in a CodecError, and every input the fuzzer once found harmful is
// replayed here.
#include "DecodeAll.hpp"
#include "ostrel/opcua/BinaryCodec.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace OstrelIot::OpcUa {
namespace {

// Damages encoded messages in several ways and checks how decoding ends. Sample responses are
// encoded once and then cut at each length or altered at random places, while other tests feed in
// short hand-written byte strings that break one rule each, or files from a folder. The sample
// builders serve twice, as the source of the bytes and as the expected result of decoding them
// whole, so they must return equal values on each call. Random input and stored files go through
// Fuzzing::decodeAll, the rest through a decoder for one chosen type.
ReadResponse sampleReadResponse() {
    ReadResponse response;
    response.responseHeader.serviceResult = StatusCodes::Good;
    response.responseHeader.serviceDiagnostics.additionalInfo = "info";
    for (int i = 0; i < 4; ++i) {
        DataValue value;
        // The dimension list {3} has to agree with the three values, because the decoder rejects
        // dimensions whose product differs from the element count.
        value.value = Variant::array<BuiltinType::Double>({1.0 * i, 2.0, 3.0}, {3});
        value.status = i == 2 ? StatusCodes::BadNodeIdUnknown : StatusCodes::Good;
        value.sourceTimestamp = dateTimeFromUnixMilliseconds(1700000000000 + i);
        response.results.push_back(value);
    }
    // An array of variants makes the decoder call itself, so truncation also hits lengths inside a
    // nested string, a localized text and an extension object.
    DataValue nested;
    nested.value = Variant::array<BuiltinType::Variant>(
        {Variant::scalar<BuiltinType::String>("x"),
         Variant::scalar<BuiltinType::LocalizedText>(LocalizedText{"en", "y"}),
         Variant::scalar<BuiltinType::ExtensionObject>(makeExtensionObject(AnonymousIdentityToken{"a"}))});
    response.results.push_back(nested);
    DiagnosticInfo info;
    info.symbolicId = 1;
    info.inner.emplace_back().additionalInfo = "inner";
    response.diagnosticInfos.push_back(info);
    return response;
}

std::string encodedMessage() {
    std::string bytes;
    BinaryEncoder encoder(bytes);
    encodeMessage(encoder, sampleReadResponse());
    return bytes;
}

// Reads in the order encodeMessage writes: first the node id that names the message type, then the
// body. The id is not checked, but it must be consumed or the body would be read from the wrong
// offset.
ReadResponse decodeMessage(std::string_view bytes) {
    BinaryDecoder decoder(bytes);
    NodeId typeId;
    decode(decoder, typeId);
    ReadResponse response;
    decode(decoder, response);
    return response;
}

TEST(OpcUaDecoderRobustness, EveryTruncationFailsCleanly) {
    auto const bytes = encodedMessage();
    EXPECT_TRUE(decodeMessage(bytes) == sampleReadResponse());
    // Starts at 0, the empty input, and stops one byte short of the full message, which must
    // decode. A prefix can only fail each time because the decoder needs the message's very last
    // byte.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_THROW(decodeMessage(std::string_view(bytes).substr(0, length)), CodecError) << "length " << length;
    }
}

PublishResponse samplePublishResponse() {
    DataChangeNotification changes;
    for (std::uint32_t i = 0; i < 3; ++i) {
        MonitoredItemNotification item;
        item.clientHandle = i;
        item.value.value = Variant::scalar<BuiltinType::Double>(i * 1.5);
        item.value.sourceTimestamp = dateTimeFromUnixMilliseconds(1700000000000 + i);
        changes.monitoredItems.push_back(item);
    }
    PublishResponse response;
    response.subscriptionId = 9;
    response.availableSequenceNumbers = {4, 5};
    response.notificationMessage.sequenceNumber = 5;
    // Two different notification types, each wrapped in its own extension object, put cuts inside
    // a wrapped body as well as between two of them.
    response.notificationMessage.notificationData = {makeExtensionObject(changes),
                                                     makeExtensionObject(StatusChangeNotification{})};
    response.results = {StatusCodes::Good};
    return response;
}

TEST(OpcUaDecoderRobustness, EveryTruncatedPublishResponseFailsCleanly) {
    std::string bytes;
    BinaryEncoder encoder(bytes);
    encodeMessage(encoder, samplePublishResponse());
    auto decodePublish = [](std::string_view input) {
        BinaryDecoder decoder(input);
        NodeId typeId;
        decode(decoder, typeId);
        PublishResponse response;
        decode(decoder, response);
        return response;
    };
    EXPECT_TRUE(decodePublish(bytes) == samplePublishResponse());
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_THROW(decodePublish(std::string_view(bytes).substr(0, length)), CodecError) << "length " << length;
    }
    // A notification list that claims more items than its bytes can hold.
    EXPECT_THROW(decodeFromBytes<DataChangeNotification>(std::string("\xFF\xFF\xFF\x7F\0\0\0\0", 8)), CodecError);
}

TEST(OpcUaDecoderRobustness, FlippedAndRandomBytesFailCleanly) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. Both loops
    // draw from this one generator, so changing the first loop also changes the input of the
    // second.
    std::mt19937 random(12345);
    auto const original = encodedMessage();
    for (int round = 0; round < 20000; ++round) {
        std::string bytes = original;
        // Rounds 0, 1, 2 and 3 change one, two, three and four bytes, then the pattern repeats.
        // The same position may be drawn twice.
        for (int flips = 1 + round % 4; flips > 0; --flips) {
            bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        // Decoding may also succeed, since a changed byte can land inside a number and still be
        // valid. Only CodecError is swallowed; another exception type escapes and fails the test.
        try {
            (void)decodeMessage(bytes);
        } catch (CodecError const&) {
        }
    }
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 63, so empty input is possible too.
        std::string bytes(random() % 64, '\0');
        for (auto& c : bytes) {
            c = static_cast<char>(random());
        }
        Fuzzing::decodeAll(bytes);
    }
}

TEST(OpcUaDecoderRobustness, HostileLengthsAreRejectedBeforeAllocating) {
    struct Case {
        char const* name;
        // Built with explicit sizes below, because a plain literal would end at its first zero
        // byte.
        std::string bytes;
    };
    // Lengths are little-endian and signed: ff ff ff 7f is 2147483647 and fe ff ff ff is -2. The
    // value -1 is not used as a bad length because it means null. In the case of dimensions not
    // matching, one element meets dimensions 1 and 2, whose product is 2.
    std::vector<Case> const cases{
        {"huge array", std::string("\x8b\xff\xff\xff\x7f", 5) + std::string(16, '\0')},
        {"negative array length", std::string("\x8b\xfe\xff\xff\xff", 5)},
        {"huge string", std::string("\x0c\xff\xff\xff\x7f", 5) + "abc"},
        {"negative string length", std::string("\x0c\x00\x00\x00\x80", 5)},
        {"unknown type id", std::string("\x1f", 1)},
        {"null variant with flags", std::string("\x80\x00\x00\x00\x00", 5)},
        {"dimensions without array", std::string("\x46\x01\x00\x00\x00", 5)},
        {"dimensions not matching",
         std::string("\xc6\x01\x00\x00\x00\x07\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00", 17)},
        {"negative dimension", std::string("\xc6\x00\x00\x00\x00\x01\x00\x00\x00\xff\xff\xff\xff", 13)},
    };
    for (auto const& c : cases) {
        EXPECT_THROW(decodeFromBytes<Variant>(c.bytes), CodecError) << c.name;
    }
    // Extension object with an unknown encoding byte, node id with an
    // unknown encoding.
    EXPECT_THROW(decodeFromBytes<ExtensionObject>(std::string("\x00\x05\x07", 3)), CodecError);
    EXPECT_THROW(decodeFromBytes<NodeId>(std::string("\x07\x00", 2)), CodecError);
}

TEST(OpcUaDecoderRobustness, DeepNestingIsLimited) {
    // A variant holding an array of one variant, many times over.
    std::string bytes;
    // Each round adds the header of an array whose single element is the variant that follows,
    // which gives 10000 levels in 50000 bytes.
    for (int i = 0; i < 10000; ++i) {
        bytes += std::string("\x98\x01\x00\x00\x00", 5);
    }
    // A null variant closes the innermost level, so the input is complete and depth is the reason
    // left to reject it.
    bytes += '\0';
    EXPECT_THROW(decodeFromBytes<Variant>(bytes), CodecError);

    // Each 0x40 byte announces nothing but an inner diagnostic info, so one byte costs one level;
    // the final zero is an empty one.
    std::string diagnostics(10000, '\x40');
    diagnostics += '\0';
    EXPECT_THROW(decodeFromBytes<DiagnosticInfo>(diagnostics), CodecError);
}

TEST(OpcUaDecoderRobustness, MemoryGrowthIsBounded) {
    // One byte per empty data value on the wire, far more in memory.
    std::string bytes("\x00\x00\x10\x00", 4);  // 2^20 elements
    bytes += std::string(1 << 20, '\0');
    BinaryDecoder decoder(bytes);
    // Must be set before decoding starts. With 2^20 elements and a budget of 2^20 bytes, anything
    // above one byte per element exceeds it.
    decoder.setMemoryBudget(1 << 20);
    std::vector<DataValue> values;
    try {
        decodeArray(decoder, values);
        FAIL() << "decoded past the memory budget";
    } catch (CodecError const& error) {
        // The code matters here: a decoder that merely ran out of input would also throw
        // CodecError.
        EXPECT_EQ(error.code(), StatusCodes::BadEncodingLimitsExceeded);
    }
}

TEST(OpcUaDecoderRobustness, FuzzerFindingsStayFixed) {
    std::filesystem::path const folder = OSTREL_OPCUA_FUZZ_REGRESSIONS;
    // Stops the test here, since the directory iterator below would throw on a missing folder.
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    int replayed = 0;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.md") {
            continue;
        }
        // Binary mode keeps line-end bytes as they are on platforms that translate them in text
        // mode.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        SCOPED_TRACE(entry.path().filename().string());
        // A file that fails is reported under its name from the trace, and the loop goes on to the
        // next one.
        EXPECT_NO_THROW(Fuzzing::decodeAll(content.str()));
        ++replayed;
    }
    RecordProperty("replayed", replayed);
    // A folder without inputs would pass while replaying nothing.
    EXPECT_GT(replayed, 0) << "no input in " << folder;
}

}  // namespace
}  // namespace OstrelIot::OpcUa
