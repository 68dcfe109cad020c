// Encodes every built-in type and every service structure the stack uses and
// compares the bytes with what node-opcua's own encoders make of the same
// values; then decodes those reference bytes and expects the values back.
#include "ostrel/opcua/BinaryCodec.hpp"
#include "ostrel/opcua/ServiceTypes.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>

namespace OstrelIot::OpcUa {
namespace {

// Checks the codec against hex strings made by a separate encoder. A node script is run once, on
// first use, and its output becomes a map from case name to hex text that the tests share. Values
// built here must equal those in the script, since the bytes are compared exactly; the peer's
// bytes are then decoded and compared with the same values. Variants go through a table of cases
// and service messages through one template helper, while smaller tests at the end use fixed bytes
// or text and do not need the script.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. For
    // 0xab the high half gives 10, 'a', and the low half 11, 'b'.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Turns each pair of digits into one byte, so "0c2a" gives 0x0c and 0x2a. A pair without a hex
// digit makes std::stoi throw.
std::string unhex(std::string_view text) {
    std::string out;
    // Testing i + 1 keeps the pair inside the text; an odd last digit is dropped and empty text
    // gives an empty string.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Returns a map that is filled on the first call and shared afterwards, so node starts once per
// test process. If the script fails or prints no object the map stays empty, and that result is
// kept as well. Malformed JSON throws instead, which leaves the map unset, and the next call tries
// again.
std::map<std::string, std::string> const& reference() {
    static std::map<std::string, std::string> const cases = [] {
        auto const script = Testing::sourceDirectory() / "testing" / "opcua-server" / "encode-reference.js";
        // The quotes keep a path with spaces in one piece. Standard error is thrown away, so it
        // cannot mix with the JSON.
        auto const result = Testing::runCommand("node '" + script.string() + "' 2>/dev/null");
        std::map<std::string, std::string> out;
        // node-opcua prints its own notices on standard output too: the
        // cases are the one line that holds a JSON object.
        auto const begin = result.output.find("{\"");
        if (result.exitCode == 0 && begin != std::string::npos) {
            // Cuts from the opening brace to the end of that line. Without a newline the length
            // becomes very large, and substr then stops at the end of the output.
            auto const line = result.output.substr(begin, result.output.find('\n', begin) - begin);
            auto const json = nlohmann::json::parse(line);
            for (auto const& [name, value] : json.items()) {
                // Throws if a value is not a string, so the script must give a flat object of hex
                // texts.
                out[name] = value.get<std::string>();
            }
        }
        return out;
    }();
    return cases;
}

DateTime const WHEN = dateTimeFromUnixMilliseconds(1704164645678);  // 2024-01-02T03:04:05.678Z
// Used in variants, in a session token and in the text form test, so a change here has to be made
// in the script and in the expected text too.
Guid const GUID{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};

// The caller names T because a C++ literal does not settle the wire type: 200 could be a Byte or
// an Int32, and the type is part of the encoded variant.
template <BuiltinType T>
Variant scalar(BuiltinValue<T> value) {
    return Variant::scalar<T>(std::move(value));
}
// Values are listed flat. Dimensions are left empty for a plain list; when given, their product
// must equal the number of values, as with {2, 3} for six.
template <BuiltinType T>
Variant array(std::vector<BuiltinValue<T>> values, std::vector<std::int32_t> dims = {}) {
    return Variant::array<T>(std::move(values), std::move(dims));
}

struct VariantCase {
    // Looked up in the reference map with "variant." in front, so it must match the script's key
    // letter for letter.
    std::string name;
    Variant value;
};

// One entry for each value to compare. A new entry also needs its counterpart in the script, or
// the lookup fails and ends the test.
std::vector<VariantCase> variantCases() {
    using B = BuiltinType;
    // Several values sit where encodings change. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold exactly, and -4294967297 needs more than 32 bits. Node id 13 in namespace 0 fits
    // the two-byte form, 2255 in namespace 1 the four-byte form, and 100000 is above 65535 and
    // needs the full numeric form. The accented String takes two bytes for one letter, so its
    // length must count bytes.
    return {
        {"Boolean", scalar<B::Boolean>(true)},
        {"SByte", scalar<B::SByte>(-5)},
        {"Byte", scalar<B::Byte>(200)},
        {"Int16", scalar<B::Int16>(-1234)},
        {"UInt16", scalar<B::UInt16>(54321)},
        {"Int32", scalar<B::Int32>(-123456789)},
        {"UInt32", scalar<B::UInt32>(4000000000u)},
        {"Int64", scalar<B::Int64>(-4294967297LL)},
        {"UInt64", scalar<B::UInt64>(9007199254740993ULL)},
        {"Float", scalar<B::Float>(0.1f)},
        {"Double", scalar<B::Double>(21.5)},
        {"String", scalar<B::String>("h\xc3\xa9llo")},
        {"EmptyString", scalar<B::String>("")},
        {"DateTime", scalar<B::DateTime>(WHEN)},
        {"Guid", scalar<B::Guid>(GUID)},
        {"ByteString", scalar<B::ByteString>(std::string("\x01\x02\x03", 3))},
        {"XmlElement", scalar<B::XmlElement>("<a>1</a>")},
        {"NodeIdTwoByte", scalar<B::NodeId>(NodeId(0, 13))},
        {"NodeIdFourByte", scalar<B::NodeId>(NodeId(1, 2255))},
        {"NodeIdNumeric", scalar<B::NodeId>(NodeId(3, 100000))},
        {"NodeIdString", scalar<B::NodeId>(NodeId::string(2, "Motor.Speed"))},
        {"NodeIdGuid", scalar<B::NodeId>(NodeId::guid(1, GUID))},
        {"NodeIdByteString", scalar<B::NodeId>(NodeId::byteString(1, std::string("\x01\x02\x03", 3)))},
        {"ExpandedNodeId", scalar<B::ExpandedNodeId>(ExpandedNodeId{NodeId(0, 100000), "urn:x", 2})},
        {"StatusCode", scalar<B::StatusCode>(StatusCodes::BadNodeIdUnknown)},
        {"QualifiedName", scalar<B::QualifiedName>(QualifiedName{3, "Speed"})},
        {"LocalizedText", scalar<B::LocalizedText>(LocalizedText{"en", "Hello"})},
        {"LocalizedTextOnlyText", scalar<B::LocalizedText>(LocalizedText{"", "Hi"})},
        {"ExtensionObject", scalar<B::ExtensionObject>(makeExtensionObject(AnonymousIdentityToken{"anonymous"}))},
        {"BooleanArray", array<B::Boolean>({true, false, true})},
        {"SByteArray", array<B::SByte>({-1, 0, 1})},
        {"ByteArray", array<B::Byte>({1, 2, 3})},
        {"Int16Array", array<B::Int16>({-300, 0, 300})},
        {"UInt16Array", array<B::UInt16>({1, 2, 3, 4})},
        {"Int32Array", array<B::Int32>({1, 2, 3})},
        {"UInt32Array", array<B::UInt32>({10, 20, 30})},
        {"Int64Array", array<B::Int64>({1, -1})},
        {"UInt64Array", array<B::UInt64>({5, 4294967296ULL})},
        {"FloatArray", array<B::Float>({0.5f, 1.5f, 2.5f})},
        {"DoubleArray", array<B::Double>({1, 2, 3})},
        {"StringArray", array<B::String>({"x", "y"})},
        {"VariantArray", array<B::Variant>({scalar<B::Double>(1.5), scalar<B::String>("z")})},
        {"EmptyArray", array<B::Double>({})},
        {"Matrix", array<B::Int32>({1, 2, 3, 4, 5, 6}, {2, 3})},
        {"Null", Variant()},
    };
}

// Gives one clear message when node or its packages are absent, where the other comparisons would
// fail with a missing key.
TEST(OpcUaEncoding, PeerProducedReferenceBytes) {
    ASSERT_FALSE(reference().empty()) << "the reference encoder (node testing/opcua-server/encode-reference.js) "
                                         "did not run; scripts/setup.sh installs its packages";
}

TEST(OpcUaEncoding, EveryBuiltinTypeInAVariantMatchesThePeer) {
    for (auto const& [name, value] : variantCases()) {
        SCOPED_TRACE(name);
        auto const found = reference().find("variant." + name);
        // Ends the whole test at the first missing name, since found is dereferenced just below.
        ASSERT_NE(found, reference().end());
        EXPECT_EQ(hex(encodeToBytes(value)), found->second);
        // Decodes the peer's bytes rather than our own, so an error made alike in encoder and
        // decoder cannot cancel out.
        EXPECT_EQ(decodeFromBytes<Variant>(unhex(found->second)), value);
    }
}

TEST(OpcUaEncoding, DataValueAndDiagnosticInfoMatchThePeer) {
    // Sets each part except the picoseconds, which have a test of their own below.
    DataValue all;
    all.value = scalar<BuiltinType::Double>(3.5);
    all.status = StatusCodes::BadNotWritable;
    all.sourceTimestamp = WHEN;
    all.serverTimestamp = WHEN;
    DiagnosticInfo nested;
    nested.symbolicId = 1;
    nested.namespaceUri = 2;
    nested.locale = 3;
    nested.localizedText = 4;
    nested.additionalInfo = "more";
    nested.innerStatusCode = StatusCodes::BadTimeout;
    DiagnosticInfo inner;
    inner.symbolicId = 5;
    inner.additionalInfo = "inner";
    // The inner info sits one level down and sets only some fields, so the outer and inner masks
    // differ.
    nested.inner.push_back(inner);

    // The value with nothing set checks that absent parts add no bytes beyond the mask. A missing
    // key makes at() throw, which fails the test.
    EXPECT_EQ(hex(encodeToBytes(DataValue{})), reference().at("dataValue.Empty"));
    EXPECT_EQ(hex(encodeToBytes(all)), reference().at("dataValue.All"));
    EXPECT_EQ(decodeFromBytes<DataValue>(unhex(reference().at("dataValue.All"))), all);
    EXPECT_EQ(hex(encodeToBytes(nested)), reference().at("diagnosticInfo.Nested"));
    EXPECT_EQ(decodeFromBytes<DiagnosticInfo>(unhex(reference().at("diagnosticInfo.Nested"))), nested);
}

// Each picosecond field is written straight after its own timestamp, although the mask lists both
// timestamps first: 0x04 and 0x08 for the timestamps, 0x10 and 0x20 for the picoseconds, together
// 0x3c. The values 1 to 4 differ, so a swap would show in the bytes.
TEST(OpcUaEncoding, DataValuePicosecondsFollowTheirTimestamps) {
    DataValue value;
    value.sourceTimestamp = 1;
    value.sourcePicoseconds = 2;
    value.serverTimestamp = 3;
    value.serverPicoseconds = 4;
    EXPECT_EQ(hex(encodeToBytes(value)),
              "3c"
              "0100000000000000"
              "0200"
              "0300000000000000"
              "0400");
    EXPECT_EQ(decodeFromBytes<DataValue>(encodeToBytes(value)), value);
}

// Shared by the request messages. The time is fixed because the current time would change the
// bytes on each run; fields not set here keep their defaults, which the peer's bytes must match
// too.
RequestHeader requestHeader() {
    RequestHeader header;
    header.authenticationToken = NodeId(1, 4711);
    header.timestamp = WHEN;
    header.requestHandle = 42;
    header.timeoutHint = 5000;
    return header;
}

// Request handle and time are the same as in requestHeader. The result is a parameter so that
// ServiceFault can carry an error.
ResponseHeader responseHeader(StatusCode result = StatusCodes::Good) {
    ResponseHeader header;
    header.timestamp = WHEN;
    header.requestHandle = 42;
    header.serviceResult = result;
    return header;
}

// Used by both the endpoint list and the session response, so an edit affects two reference
// messages.
EndpointDescription endpoint() {
    EndpointDescription e;
    e.endpointUrl = "opc.tcp://127.0.0.1:4840";
    e.server.applicationUri = "urn:server";
    e.server.productUri = "urn:product";
    e.server.applicationName.text = "Server";
    e.server.applicationType = ApplicationType::Server;
    e.server.discoveryUrls = {"opc.tcp://127.0.0.1:4840"};
    e.serverCertificate = "\xAB\xCD";
    e.securityMode = MessageSecurityMode::None;
    e.securityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
    // Two policies, one with a security policy and one without, cover both filled and empty
    // strings inside an array of structures.
    e.userIdentityTokens = {
        UserTokenPolicy{"anonymous", UserTokenType::Anonymous, "", "", ""},
        UserTokenPolicy{"user", UserTokenType::UserName, "", "",
                        "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"},
    };
    e.transportProfileUri = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
    e.securityLevel = 1;
    return e;
}

// Checks one message both ways: encodes it and compares the hex, then decodes the peer's bytes and
// compares the values. Message needs a default constructor, operator==, BINARY_ENCODING_ID and the
// encode and decode overloads.
template <typename Message>
void expectMessage(std::string const& name, Message const& message) {
    SCOPED_TRACE(name);
    auto const found = reference().find("message." + name);
    // Leaves only this helper, so the calling test still goes on to its next message.
    ASSERT_NE(found, reference().end());
    std::string bytes;
    BinaryEncoder encoder(bytes);
    encodeMessage(encoder, message);
    EXPECT_EQ(hex(bytes), found->second);

    auto const peerBytes = unhex(found->second);
    BinaryDecoder decoder(peerBytes);
    NodeId typeId;
    decode(decoder, typeId);
    // The id in front of the body tells a receiver which structure follows, so it is checked
    // before the body is decoded as Message.
    EXPECT_EQ(typeId, NodeId(0, Message::BINARY_ENCODING_ID));
    Message decoded;
    decode(decoder, decoded);
    // Nothing may be left over: spare bytes would mean the peer wrote a field that this structure
    // does not read.
    EXPECT_EQ(decoder.remaining(), 0u);
    EXPECT_TRUE(decoded == message);
}

// The blocks do not depend on each other. Each fills one message with the script's values and
// hands it to expectMessage under the script's name for it.
TEST(OpcUaEncoding, ServiceMessagesMatchThePeer) {
    ReadRequest read;
    read.requestHeader = requestHeader();
    read.nodesToRead = {ReadValueId{NodeId::string(1, "Double"), AttributeId::Value, "", {}},
                        ReadValueId{NodeId(0, 2255), AttributeId::Value, "1:2", {}}};
    expectMessage("ReadRequest", read);

    ReadResponse readResponse;
    readResponse.responseHeader = responseHeader();
    readResponse.results.resize(2);
    readResponse.results[0].value = scalar<BuiltinType::Double>(21.5);
    readResponse.results[0].status = StatusCodes::Good;
    // The second result has a status and no value, the reverse of the first, so both optional
    // parts are seen present and absent.
    readResponse.results[1].status = StatusCodes::BadNodeIdUnknown;
    // node-opcua leaves a Good status out of the encoding mask.
    readResponse.results[0].status.reset();
    expectMessage("ReadResponse", readResponse);

    WriteRequest write;
    write.requestHeader = requestHeader();
    WriteValue element;
    element.nodeId = NodeId::string(1, "DoubleArray");
    // The range picks a single element, yet the value is still an array, here with one entry.
    element.indexRange = "1";
    element.value.value = array<BuiltinType::Double>({5});
    write.nodesToWrite = {element};
    expectMessage("WriteRequest", write);

    WriteResponse writeResponse;
    writeResponse.responseHeader = responseHeader();
    writeResponse.results = {StatusCodes::Good, StatusCodes::BadNotWritable};
    expectMessage("WriteResponse", writeResponse);

    GetEndpointsRequest getEndpoints;
    getEndpoints.requestHeader = requestHeader();
    getEndpoints.endpointUrl = "opc.tcp://127.0.0.1:4840";
    expectMessage("GetEndpointsRequest", getEndpoints);

    GetEndpointsResponse endpoints;
    endpoints.responseHeader = responseHeader();
    endpoints.endpoints = {endpoint()};
    expectMessage("GetEndpointsResponse", endpoints);

    OpenSecureChannelRequest open;
    open.requestHeader = requestHeader();
    open.requestType = SecurityTokenRequestType::Renew;
    open.securityMode = MessageSecurityMode::None;
    open.requestedLifetime = 600000;
    expectMessage("OpenSecureChannelRequest", open);

    OpenSecureChannelResponse opened;
    opened.responseHeader = responseHeader();
    opened.securityToken = ChannelSecurityToken{7, 3, WHEN, 600000};
    expectMessage("OpenSecureChannelResponse", opened);

    CloseSecureChannelRequest close;
    close.requestHeader = requestHeader();
    expectMessage("CloseSecureChannelRequest", close);

    CreateSessionRequest create;
    create.requestHeader = requestHeader();
    create.clientDescription.applicationUri = "urn:client";
    create.clientDescription.productUri = "urn:client-product";
    create.clientDescription.applicationName = LocalizedText{"en", "Client"};
    create.clientDescription.applicationType = ApplicationType::Client;
    create.endpointUrl = "opc.tcp://127.0.0.1:4840";
    create.sessionName = "session";
    // A constant fill instead of random bytes keeps the encoded message the same on each run.
    create.clientNonce = std::string(32, '\x07');
    create.requestedSessionTimeout = 1200000;
    expectMessage("CreateSessionRequest", create);

    CreateSessionResponse created;
    created.responseHeader = responseHeader();
    created.sessionId = NodeId(1, 99);
    // A Guid node id here beside the numeric session id puts two node id forms into one message.
    created.authenticationToken = NodeId::guid(1, GUID);
    created.revisedSessionTimeout = 60000;
    created.serverNonce = std::string(32, '\x09');
    created.serverCertificate = "\x01\x02";
    created.serverEndpoints = {endpoint()};
    expectMessage("CreateSessionResponse", created);

    ActivateSessionRequest activate;
    activate.requestHeader = requestHeader();
    activate.localeIds = {"en"};
    // The token travels inside an extension object, so its own type id and length are part of the
    // compared bytes.
    activate.userIdentityToken = makeExtensionObject(UserNameIdentityToken{"user", "operator", "secret", ""});
    expectMessage("ActivateSessionRequest", activate);

    ActivateSessionResponse activated;
    activated.responseHeader = responseHeader();
    activated.serverNonce = std::string(32, '\x05');
    expectMessage("ActivateSessionResponse", activated);

    CloseSessionRequest closeSession;
    closeSession.requestHeader = requestHeader();
    closeSession.deleteSubscriptions = true;
    expectMessage("CloseSessionRequest", closeSession);

    CloseSessionResponse closedSession;
    closedSession.responseHeader = responseHeader();
    expectMessage("CloseSessionResponse", closedSession);

    ServiceFault fault;
    fault.responseHeader = responseHeader(StatusCodes::BadSessionIdInvalid);
    expectMessage("ServiceFault", fault);

    // A bare structure has no type id in front, so it is compared directly and not through
    // expectMessage.
    EXPECT_EQ(hex(encodeToBytes(AnonymousIdentityToken{"anonymous"})),
              reference().at("structure.AnonymousIdentityToken"));
}

// Namespace 0 is left out of the text. A byte string is shown in base64, so bytes 01 02 03 become
// AQID. An id of 0 counts as null only in namespace 0, as the last two checks show.
TEST(OpcUaEncoding, NodeIdTextForms) {
    EXPECT_EQ(NodeId(0, 2255).toString(), "i=2255");
    EXPECT_EQ(NodeId(2, 6021).toString(), "ns=2;i=6021");
    EXPECT_EQ(NodeId::string(3, "Motor.Speed").toString(), "ns=3;s=Motor.Speed");
    EXPECT_EQ(NodeId::guid(1, GUID).toString(), "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
    EXPECT_EQ(NodeId::byteString(1, std::string("\x01\x02\x03", 3)).toString(), "ns=1;b=AQID");
    EXPECT_TRUE(NodeId().isNull());
    EXPECT_FALSE(NodeId(1, 0).isNull());
}

// The name depends on the upper 16 bits: 0x80340400 is looked up as 0x80340000. A code without an
// entry gives a fixed text.
TEST(OpcUaEncoding, StatusCodeNamesComeFromTheStandardTable) {
    EXPECT_EQ(statusCodeName(0), "Good");
    EXPECT_EQ(statusCodeName(0x80340000), "BadNodeIdUnknown");
    EXPECT_EQ(statusCodeName(0x803B0000), "BadNotWritable");
    EXPECT_EQ(statusCodeName(0x80AE0000), "BadConnectionClosed");
    EXPECT_EQ(statusCodeName(0x40920000), "UncertainInitialValue");
    EXPECT_EQ(statusCodeName(0x80E70000), "BadDataSetIdInvalid");
    // Info bits set by a server do not hide the name.
    EXPECT_EQ(statusCodeName(0x80340400), "BadNodeIdUnknown");
    EXPECT_EQ(statusCodeName(0x81FF0000), "Unknown StatusCode");
    EXPECT_EQ(statusCodeName(0x12345678), "Unknown StatusCode");
}

// A length of ff ff ff ff is -1, the mark for null. After decoding, a null string or array
// compares equal to an empty one. In the third input the first two bytes are the namespace index,
// and the null name follows.
TEST(OpcUaEncoding, NullStringsAndArraysReadAsEmpty) {
    EXPECT_EQ(decodeFromBytes<Variant>(unhex("0cffffffff")), scalar<BuiltinType::String>(""));
    EXPECT_EQ(decodeFromBytes<Variant>(unhex("8bffffffff")), array<BuiltinType::Double>({}));
    EXPECT_EQ(decodeFromBytes<QualifiedName>(unhex("0000ffffffff")), QualifiedName{});
}

TEST(OpcUaEncoding, ExtensionObjectWithAnUnknownBodyIsKeptAndSkippedByLength) {
    // Type ns=2;i=5001, binary body of 4 bytes, then one more byte that must
    // be left for the next field.
    auto const bytes = unhex(
        "0102891301"
        "04000000"
        "deadbeef"
        "2a");
    // In the input, 01 selects the four-byte node id form, 02 is the namespace and 89 13 is
    // 0x1389, or 5001. The next 01 marks a byte string body, and its length 4 comes before the
    // data.
    BinaryDecoder decoder(bytes);
    ExtensionObject object;
    decode(decoder, object);
    EXPECT_EQ(object.typeId, NodeId(2, 5001));
    EXPECT_EQ(object.encoding, ExtensionObject::Encoding::ByteString);
    EXPECT_EQ(hex(object.body), "deadbeef");
    // Reading 0x2a shows that the decoder stopped right after the body, although it does not know
    // the type.
    EXPECT_EQ(decoder.readByte(), 0x2a);
    // Encoding the object again must give the input without its last byte, so an unknown body
    // passes through unchanged.
    EXPECT_EQ(encodeToBytes(object), bytes.substr(0, bytes.size() - 1));
}

}  // namespace
}  // namespace OstrelIot::OpcUa
