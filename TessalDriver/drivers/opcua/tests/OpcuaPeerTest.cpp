// The "driver-opcua" service against the node-opcua test server on
// loopback, with the framework's broker, definition store and a subscriber
// of tag updates standing in for the rest of the process. A client of the
// stack of its own reads back what the driver wrote.
#include "OpcuaTestServerSupport.hpp"
#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/opcuadriver/Service.hpp"
#include "ostrel/testing/DriverTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/OpcUaMisbehavingPeers.hpp"
#include "ostrel/testing/OpcUaTestServer.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include "ostrel/opcua/OpcUaClient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

namespace OstrelIot {
using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::OpcUaTestServer;
using OstrelIot::Testing::readBack;
using OstrelIot::Testing::TempHome;

namespace {

TagDefinition opcuaTag(std::string const& name, TagType type, std::uint32_t arraySize = 1,
                       IOType ioType = IOType::BiDir, std::string server = "plc") {
    TagDefinition definition;
    definition.id = name;
    definition.name = name;
    definition.type = type;
    definition.ioType = ioType;
    definition.arraySize = arraySize;
    definition.driver = "driver-opcua";
    definition.driverParameters = {{"Server", std::move(server)}, {"Identifier", "s:" + name + ";urn:ostrel:test"}};
    if (type == TagType::String) definition.stringValue = TagDefinitionStringValues{0, 64};
    return definition;
}

// Every variable of the server's scalar and array tables, as tags.
std::vector<TagDefinition> everyType() {
    std::vector<TagDefinition> tags;
    for (char const* name :
         {"SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float", "Double"}) {
        tags.push_back(opcuaTag(name, TagType::Numeric));
    }
    tags.push_back(opcuaTag("Boolean", TagType::Boolean));
    tags.push_back(opcuaTag("String", TagType::String));
    tags.push_back(opcuaTag("BooleanArray", TagType::Boolean, 3));
    for (auto const& [name, size] : std::vector<std::pair<char const*, std::uint32_t>>{{"SByteArray", 3},
                                                                                       {"ByteArray", 3},
                                                                                       {"Int16Array", 3},
                                                                                       {"UInt16Array", 4},
                                                                                       {"Int32Array", 3},
                                                                                       {"UInt32Array", 3},
                                                                                       {"Int64Array", 2},
                                                                                       {"UInt64Array", 2},
                                                                                       {"FloatArray", 3},
                                                                                       {"DoubleArray", 3}}) {
        tags.push_back(opcuaTag(name, TagType::Numeric, size));
    }
    return tags;
}

class OpcuaPeerTest : public ::testing::Test {
protected:
    ~OpcuaPeerTest() override {
        for (auto const& loaded : std::vector<std::shared_ptr<IService>>{store, subscriber, service}) {
            loaded->setBroker(nullptr);
        }
    }
    void startService(std::vector<TagDefinition> const& definitions, Connections connections,
                      ConfigurationMap configuration = {}) {
        host.load({store, subscriber, service});
        store->publish(definitions);
        auto config = service->defaultConfig();
        for (auto const& [key, value] : configuration) config[key] = value;
        service->start(config);
        std::dynamic_pointer_cast<IConnectionConfigurable>(service)->setConnections(std::move(connections));
    }
    std::optional<TagFieldValue> latest(std::string const& id, std::uint32_t index = 0) const {
        std::optional<TagFieldValue> found;
        for (auto const& update : subscriber->updates()) {
            if (update.id != id) continue;
            for (auto const& element : update.values) {
                if (element.index == index) found = element;
            }
        }
        return found;
    }
    bool shows(std::string const& id, TagValue const& value, std::uint32_t index = 0) const {
        auto const element = latest(id, index);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id) const {
        auto const element = latest(id);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    void write(std::string const& id, TagValue const& value, std::uint64_t index = 0) {
        std::dynamic_pointer_cast<ITagService>(service)->writeTag(id, value, index, std::nullopt);
    }
    std::filesystem::path dataFolder() const { return home.path() / ".local" / "ostrel-iot" / "driver-opcua"; }

    TempHome home;
    LogCapture log;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<IService> service = DriverOpcua::ServicePImpl::create();
};

void everyTypeShows(OpcuaPeerTest const& test,
                    std::function<bool(std::string const&, TagValue const&, std::uint32_t)> shows) {
    (void)test;
    ASSERT_TRUE(eventually(
        [&] {
            return shows("Boolean", TagValue(true), 0) && shows("SByte", TagValue(-5.0), 0) &&
                   shows("Byte", TagValue(200.0), 0) && shows("Int16", TagValue(-1234.0), 0) &&
                   shows("UInt16", TagValue(54321.0), 0) && shows("Int32", TagValue(-123456789.0), 0) &&
                   shows("UInt32", TagValue(4000000000.0), 0) && shows("Int64", TagValue(-4294967297.0), 0) &&
                   shows("UInt64", TagValue(9007199254740992.0), 0) &&
                   shows("Float", TagValue(static_cast<double>(0.1f)), 0) && shows("Double", TagValue(21.5), 0) &&
                   shows("String", TagValue("h\xc3\xa9llo"), 0) && shows("BooleanArray", TagValue(false), 1) &&
                   shows("SByteArray", TagValue(-1.0), 0) && shows("ByteArray", TagValue(3.0), 2) &&
                   shows("Int16Array", TagValue(300.0), 2) && shows("UInt16Array", TagValue(4.0), 3) &&
                   shows("Int32Array", TagValue(2.0), 1) && shows("UInt32Array", TagValue(30.0), 2) &&
                   shows("Int64Array", TagValue(2.0), 1) && shows("UInt64Array", TagValue(6.0), 1) &&
                   shows("FloatArray", TagValue(2.5), 2) && shows("DoubleArray", TagValue(3.0), 2);
        }));
}

TEST_F(OpcuaPeerTest, PolledAndSubscribedValuesOfEveryTypeAndWritesReadBack) {
    for (bool subscribed : {false, true}) {
        SCOPED_TRACE(subscribed ? "subscribed" : "polled");
        OpcUaTestServer server;
        OpcuaPeerTest& self = *this;
        subscriber->forget();
        startService(everyType(), {{"plc", {{"url", server.url()}, {"readAccess", subscribed ? "true" : "false"}}}});
        everyTypeShows(self, [&](std::string const& id, TagValue const& value, std::uint32_t index) {
            return shows(id, value, index);
        });
        write("Double", TagValue(2.25));
        write("Byte", TagValue(44.0));
        write("Boolean", TagValue(false));
        write("String", TagValue("abc"));
        write("Int32Array", TagValue(-7.0), 2);
        write("BooleanArray", TagValue(true), 1);
        ASSERT_TRUE(eventually(
            [&] {
                return shows("Double", TagValue(2.25)) && shows("Byte", TagValue(44.0)) &&
                       shows("Boolean", TagValue(false)) && shows("String", TagValue("abc")) &&
                       shows("Int32Array", TagValue(-7.0), 2) && shows("BooleanArray", TagValue(true), 1);
            }));
        EXPECT_EQ(readBack(server, "Double"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Double>(2.25));
        EXPECT_EQ(readBack(server, "Byte"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Byte>(44));
        EXPECT_EQ(readBack(server, "String"), OpcUa::Variant::scalar<OpcUa::BuiltinType::String>("abc"));
        EXPECT_EQ(readBack(server, "Int32Array"), OpcUa::Variant::array<OpcUa::BuiltinType::Int32>({1, 2, -7}));
        EXPECT_EQ(readBack(server, "BooleanArray"),
                  OpcUa::Variant::array<OpcUa::BuiltinType::Boolean>({true, true, true}));
        service->stop();
    }
}

TEST_F(OpcuaPeerTest, WholeArrayWriterAndRefusedWrites) {
    OpcUaTestServer server;
    auto tags = everyType();
    tags.push_back(opcuaTag("ReadOnlyDouble", TagType::Numeric));
    tags.push_back(opcuaTag("Missing", TagType::Numeric));
    startService(tags, {{"plc", {{"url", server.url()}, {"writesingle", "false"}}}});
    ASSERT_TRUE(eventually([&] { return shows("DoubleArray", TagValue(3.0), 2); }));
    write("DoubleArray", TagValue(5.0), 1);
    write("ReadOnlyDouble", TagValue(1.0));
    ASSERT_TRUE(eventually([&] { return shows("DoubleArray", TagValue(5.0), 1); }));
    EXPECT_EQ(readBack(server, "DoubleArray"), OpcUa::Variant::array<OpcUa::BuiltinType::Double>({1, 5, 3}));
    EXPECT_TRUE(log.waitFor("Couldn't write tag ReadOnlyDouble. BadNotWritable")) << log.dump();
    EXPECT_TRUE(eventually([&] { return shows("ReadOnlyDouble", TagValue(7.25)); }));
    auto const missing = latest("Missing");
    EXPECT_TRUE(missing && missing->state == TagState::INTERNAL_ERROR);
}

// A number a node's type cannot hold is refused with a line and leaves the
// server's value as it was, with either array writer; a number it holds
// goes out behind it.
TEST_F(OpcuaPeerTest, ANumberTheNodeCannotHoldIsRefusedAndTheServerKeepsItsValue) {
    for (bool single : {true, false}) {
        SCOPED_TRACE(single ? "single element" : "whole array");
        OpcUaTestServer server;
        subscriber->forget();
        startService(everyType(), {{"plc", {{"url", server.url()}, {"writesingle", single ? "true" : "false"}}}});
        everyTypeShows(*this, [&](std::string const& id, TagValue const& value, std::uint32_t index) {
            return shows(id, value, index);
        });
        write("Int16", TagValue(40000.0));
        write("Byte", TagValue(300.0));
        write("SByte", TagValue(-129.0));
        write("Int32", TagValue(1e10));
        write("UInt32", TagValue(4294967297.0));
        write("Float", TagValue(1e300));
        write("Int16Array", TagValue(32768.0), 1);
        write("UInt16Array", TagValue(65537.0), 3);
        write("Double", TagValue(2.25));
        ASSERT_TRUE(eventually([&] { return shows("Double", TagValue(2.25)); }));
        for (char const* line : {"write refused: tag \"Int16\" 40000 is outside -32768 to 32767",
                                 "write refused: tag \"Byte\" 300 is outside 0 to 255",
                                 "write refused: tag \"SByte\" -129 is outside -128 to 127",
                                 "write refused: tag \"Int32\" 10000000000 is outside -2147483648 to 2147483647",
                                 "write refused: tag \"UInt32\" 4294967297 is outside 0 to 4294967295",
                                 "write refused: tag \"Float\" 1e+300 is outside the range of a float",
                                 "write refused: tag \"Int16Array\" 32768 is outside -32768 to 32767",
                                 "write refused: tag \"UInt16Array\" 65537 is outside 0 to 65535"}) {
            EXPECT_TRUE(log.waitFor(line)) << line;
        }
        EXPECT_EQ(readBack(server, "Int16"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Int16>(-1234));
        EXPECT_EQ(readBack(server, "Byte"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Byte>(200));
        EXPECT_EQ(readBack(server, "SByte"), OpcUa::Variant::scalar<OpcUa::BuiltinType::SByte>(-5));
        EXPECT_EQ(readBack(server, "Int32"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Int32>(-123456789));
        EXPECT_EQ(readBack(server, "UInt32"), OpcUa::Variant::scalar<OpcUa::BuiltinType::UInt32>(4000000000u));
        EXPECT_EQ(readBack(server, "Float"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Float>(0.1f));
        EXPECT_EQ(readBack(server, "Int16Array"), OpcUa::Variant::array<OpcUa::BuiltinType::Int16>({-300, 0, 300}));
        EXPECT_EQ(readBack(server, "UInt16Array"), OpcUa::Variant::array<OpcUa::BuiltinType::UInt16>({1, 2, 3, 4}));
        EXPECT_TRUE(shows("Int16", TagValue(-1234.0)));
        service->stop();
    }
}

// A node that is only written (an Output tag) is never read, so no value
// tells its type: its DataType attribute does, read when its connection is
// made and when its tags are registered. A number it cannot hold is then
// refused before the write is queued, with the reason the writer is
// answered, and the server keeps its value; a number it holds goes out.
TEST_F(OpcuaPeerTest, ANodeThatIsOnlyWrittenRefusesWhatItsTypeCannotHoldBeforeTheWrite) {
    OpcUaTestServer server;
    std::vector<TagDefinition> tags;
    for (char const* name : {"SByte", "Byte", "Int16", "UInt32", "Int64", "Float", "Double"}) {
        tags.push_back(opcuaTag(name, TagType::Numeric, 1, IOType::Output));
    }
    tags.push_back(opcuaTag("Int16Array", TagType::Numeric, 3, IOType::Output));
    startService(tags, {{"plc", {{"url", server.url()}}}});
    auto& check = dynamic_cast<ITagWriteCheck&>(*service);
    auto const asked = [&](std::string const& id, double value, std::uint64_t index = 0) {
        return check.refusedWrite({id, TagValue(value), index, std::nullopt, TagWriter::Client});
    };
    ASSERT_TRUE(eventually([&] { return asked("Int16", 40000.0) == "40000 is outside -32768 to 32767"; }))
        << asked("Int16", 40000.0).value_or("taken") << "\n"
        << log.dump();
    struct Row {
        char const* id;
        double value;
        std::uint64_t index;
        std::optional<std::string> reason;
    };
    Row const rows[] = {
        {"Int16", -32768.0, 0, std::nullopt},
        {"Int16", -32768.5, 0, "-32768.5 is outside -32768 to 32767"},
        {"Byte", 300.0, 0, "300 is outside 0 to 255"},
        {"Byte", -0.5, 0, "-0.5 is outside 0 to 255"},
        {"Byte", 254.6, 0, std::nullopt},
        {"SByte", -129.0, 0, "-129 is outside -128 to 127"},
        {"UInt32", 4294967297.0, 0, "4294967297 is outside 0 to 4294967295"},
        {"UInt32", -1.0, 0, "-1 is outside 0 to 4294967295"},
        {"Int64", 9223372036854775808.0, 0,
         "9.223372036854776e+18 is outside -9223372036854775808 to 9223372036854775807"},
        {"Float", 1e300, 0, "1e+300 is outside the range of a float"},
        {"Double", 1e300, 0, std::nullopt},
        {"Int16Array", 32768.0, 1, "32768 is outside -32768 to 32767"},
        {"Int16Array", -300.0, 2, std::nullopt},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(asked(row.id, row.value, row.index), row.reason) << row.id << " " << row.value;
    }
    // A refused write never reaches the server; one that fits does, and
    // the write took the node's type as learnt.
    write("Int16", TagValue(40000.0));
    write("Byte", TagValue(300.0));
    write("Int16Array", TagValue(32768.0), 1);
    write("Int16", TagValue(1000.0));
    write("Int16Array", TagValue(7.0), 1);
    ASSERT_TRUE(eventually([&] {
        return readBack(server, "Int16") == OpcUa::Variant::scalar<OpcUa::BuiltinType::Int16>(1000) &&
               readBack(server, "Int16Array") == OpcUa::Variant::array<OpcUa::BuiltinType::Int16>({-300, 7, 300});
    })) << log.dump();
    EXPECT_EQ(readBack(server, "Byte"), OpcUa::Variant::scalar<OpcUa::BuiltinType::Byte>(200));
    EXPECT_TRUE(log.contains("write refused: tag \"Byte\" 300 is outside 0 to 255")) << log.dump();
    EXPECT_FALSE(log.contains("Couldn't write tag")) << log.dump();

    // A tag defined while the connection is up learns its node's type too.
    tags.push_back(opcuaTag("UInt16", TagType::Numeric, 1, IOType::Output));
    store->publish(tags);
    EXPECT_TRUE(
        eventually([&] { return asked("UInt16", 70000.0) == "70000 is outside 0 to 65535"; }))
        << log.dump();
    EXPECT_EQ(asked("UInt16", 65535.0), std::nullopt);
    service->stop();
}

// A node whose DataType is a server's own type (a subtype of a subtype of
// Int16, an enumeration) is typed through the server's type tree; an
// abstract Integer or UInteger checks the range it names, the write itself
// takes the node's concrete type from its value. A tree deeper than the
// driver follows leaves the check to the write, as for a node never typed.
TEST_F(OpcuaPeerTest, ANodeOfAServersOwnOrAnAbstractTypeIsCheckedByTheBuiltinTypeItStandsFor) {
    OpcUaTestServer server;
    std::vector<TagDefinition> tags;
    for (char const* name : {"SubInt16", "DeepInt16", "Mode", "AnyInteger", "AnyUInteger", "AnyNumber"}) {
        tags.push_back(opcuaTag(name, TagType::Numeric, 1, IOType::Output));
    }
    startService(tags, {{"plc", {{"url", server.url()}}}});
    auto& check = dynamic_cast<ITagWriteCheck&>(*service);
    auto const asked = [&](std::string const& id, double value) {
        return check.refusedWrite({id, TagValue(value), 0, std::nullopt, TagWriter::Client});
    };
    ASSERT_TRUE(eventually([&] { return asked("SubInt16", 40000.0) == "40000 is outside -32768 to 32767"; }))
        << asked("SubInt16", 40000.0).value_or("taken") << "\n"
        << log.dump();
    struct Row {
        char const* id;
        double value;
        std::optional<std::string> reason;
    };
    Row const rows[] = {
        {"SubInt16", -32768.0, std::nullopt},
        {"SubInt16", -32769.0, "-32769 is outside -32768 to 32767"},
        {"Mode", 2.0, std::nullopt},
        {"Mode", 3e9, "3000000000 is outside -2147483648 to 2147483647"},
        {"AnyInteger", 40000.0, std::nullopt},
        {"AnyInteger", 9223372036854775808.0,
         "9.223372036854776e+18 is outside -9223372036854775808 to 9223372036854775807"},
        {"AnyUInteger", -1.0, "-1 is outside 0 to 18446744073709551615"},
        {"AnyUInteger", 4294967296.0, std::nullopt},
        {"AnyNumber", 1e300, std::nullopt},
        {"DeepInt16", 40000.0, std::nullopt},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(asked(row.id, row.value), row.reason) << row.id << " " << row.value;
    }
    // A refused write never reaches the server; the others go as the
    // built-in type the node holds.
    write("SubInt16", TagValue(40000.0));
    write("SubInt16", TagValue(1000.0));
    write("Mode", TagValue(2.0));
    write("AnyInteger", TagValue(12.0));
    write("AnyInteger", TagValue(40000.0));
    write("DeepInt16", TagValue(-3.0));
    ASSERT_TRUE(eventually([&] {
        return readBack(server, "SubInt16") == OpcUa::Variant::scalar<OpcUa::BuiltinType::Int16>(1000) &&
               readBack(server, "Mode") == OpcUa::Variant::scalar<OpcUa::BuiltinType::Int32>(2) &&
               readBack(server, "AnyInteger") == OpcUa::Variant::scalar<OpcUa::BuiltinType::Int16>(12) &&
               readBack(server, "DeepInt16") == OpcUa::Variant::scalar<OpcUa::BuiltinType::Int16>(-3);
    })) << log.dump();
    // The abstract node's value is an Int16: the write found that and
    // failed on what does not fit it; nothing else failed.
    EXPECT_TRUE(log.waitFor("Couldn't write tag AnyInteger. 40000 is outside -32768 to 32767")) << log.dump();
    EXPECT_EQ(log.count("Couldn't write tag"), 1u) << log.dump();
    service->stop();
}

// A good answer that gives a tag nothing it can show (a ByteString for a
// number, a DateTime for a text) or fewer elements than it has (an array of
// 3 for a tag of 4, a scalar for a tag of 2) never shows as OK: every
// element of the tag shows the error, with a line, whether read or
// subscribed; an answer that fits beside them shows as before.
TEST_F(OpcuaPeerTest, AGoodAnswerWithNothingTheTagCanShowOrTooFewElementsIsAnError) {
    auto const on = [](char const* id, char const* node, TagType type, std::uint32_t elements) {
        auto tag = opcuaTag(node, type, elements);
        tag.id = tag.name = id;
        return tag;
    };
    struct Bad {
        char const* id;
        std::uint32_t elements;
        char const* line;
    };
    Bad const bad[] = {
        {"BytesAsNumber", 1, "\"s:ByteString;urn:ostrel:test\" is a value of OPC UA type 15 the driver cannot show"},
        {"DateAsText", 1, "\"s:DateTime;urn:ostrel:test\" is a value of OPC UA type 13 the driver cannot show"},
        {"ShortArray", 4, "is a number array of 3 element(s), which tag ShortArray (4 element(s)) cannot hold"},
        {"ScalarForArray", 2, "is a number, which tag ScalarForArray (2 element(s)) cannot hold"},
    };
    for (bool subscribed : {false, true}) {
        SCOPED_TRACE(subscribed ? "subscribed" : "polled");
        OpcUaTestServer server;
        subscriber->forget();
        log.clear();
        startService(
            {on("BytesAsNumber", "ByteString", TagType::Numeric, 1), on("DateAsText", "DateTime", TagType::String, 1),
             on("ShortArray", "Int16Array", TagType::Numeric, 4), on("ScalarForArray", "Int16", TagType::Numeric, 2),
             opcuaTag("Int16Array", TagType::Numeric, 3)},
            {{"plc", {{"url", server.url()}, {"readAccess", subscribed ? "true" : "false"}}}});
        auto const allFailed = [&](Bad const& tag) {
            for (std::uint32_t i = 0; i < tag.elements; ++i) {
                auto const element = latest(tag.id, i);
                if (!element || element->state != TagState::INTERNAL_ERROR) return false;
            }
            return true;
        };
        ASSERT_TRUE(eventually(
            [&] {
                return shows("Int16Array", TagValue(300.0), 2) &&
                       std::all_of(std::begin(bad), std::end(bad), allFailed);
            }))
            << log.dump();
        for (auto const& tag : bad) {
            EXPECT_TRUE(log.contains(tag.line)) << tag.line << "\n" << log.dump();
            for (auto const& update : subscriber->updates()) {
                if (update.id != tag.id) continue;
                for (auto const& element : update.values) {
                    EXPECT_NE(element.state, TagState::OK) << tag.id << "[" << element.index << "]";
                }
            }
        }
        service->stop();
    }
}

// A connection that reads nothing (its tags name a namespace the server
// does not have, or are all written only; polled or subscribed) still
// notices the server go away: its tags show the error, and it connects
// again (looking its namespaces up again) once the server is back, the
// Output tag OK without a value once more. One connection of each kind, to
// one server.
TEST_F(OpcuaPeerTest, AConnectionThatReadsNothingNoticesTheServerGoneAndConnectsAgain) {
    struct Case {
        char const* connection;
        IOType ioType;
        char const* identifier;
        char const* readAccess;
    };
    std::vector<Case> const cases{
        {"polledabsent", IOType::Input, "s:Double;urn:ostrel:absent", "false"},
        {"polledwritten", IOType::Output, "s:Double;urn:ostrel:test", "false"},
        {"subscribedwritten", IOType::Output, "s:Double;urn:ostrel:test", "true"},
        {"subscribedabsent", IOType::Input, "s:Double;urn:ostrel:absent", "true"},
    };
    auto server = std::make_unique<OpcUaTestServer>();
    std::vector<TagDefinition> tags;
    Connections connections;
    for (auto const& [connection, ioType, identifier, readAccess] : cases) {
        auto tag = opcuaTag(connection, TagType::Numeric, 1, ioType, connection);
        tag.driverParameters["Identifier"] = identifier;
        tags.push_back(std::move(tag));
        connections[connection] = {{"url", server->url()}, {"readAccess", readAccess}};
    }
    startService(tags, connections);
    auto const each = [&](auto&& holds) {
        return std::all_of(cases.begin(), cases.end(), [&](Case const& entry) { return holds(entry); });
    };
    auto const reachable = [&](Case const& entry) {
        auto const element = latest(entry.connection);
        return entry.ioType != IOType::Output ||
               (element && element->state == TagState::OK && !element->value.hasValue);
    };
    ASSERT_TRUE(eventually([&] {
        return each([&](Case const& entry) {
            return log.contains(std::string("Connected with ") + entry.connection) && reachable(entry);
        });
    })) << log.dump();
    auto const port = server->port();
    log.clear();
    server->stop();
    EXPECT_TRUE(eventually([&] {
        return each([&](Case const& entry) {
            auto const element = latest(entry.connection);
            return log.contains(std::string("lost connection ") + entry.connection) && element &&
                   element->state == TagState::COMMUNICATION_ERROR;
        });
    }, std::chrono::seconds(30))) << log.dump();
    log.clear();
    OpcUaTestServer again({"--port", std::to_string(port)});
    EXPECT_TRUE(eventually([&] {
        return each([&](Case const& entry) {
            return log.contains(std::string("Connected with ") + entry.connection) && reachable(entry);
        });
    }, std::chrono::seconds(30))) << log.dump();
    for (auto const& entry : cases) {
        if (entry.ioType == IOType::Output) continue;
        EXPECT_FALSE(latest(entry.connection) && latest(entry.connection)->state == TagState::OK) << entry.connection;
    }
    service->stop();
}

// A password is encrypted only for a server certificate the driver trusts,
// with the checks of a secured channel: on a channel without security, a
// server trusted nowhere never receives it, and the refusal says why. Once
// the certificate is trusted the login works, and a wrong password is
// refused by the server without showing in the log.
TEST_F(OpcuaPeerTest, APasswordGoesOnlyToATrustedServerAndAWrongOneIsRefused) {
    OpcUaTestServer server;
    auto const serverCertificate = server.pkiFolder() / "server" / "own" / "certs" / "certificate.pem";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(serverCertificate); }));
    {
        OstrelIot::Testing::OpcUaRequestRecorder relay(server.port());
        startService({opcuaTag("Double", TagType::Numeric)},
                     {{"plc", {{"url", relay.url()}, {"user", "operator"}, {"password", "secret"}}}});
        ASSERT_TRUE(log.waitFor("Login of user operator at ")) << log.dump();
        EXPECT_TRUE(log.contains("is not trusted for its password: BadCertificateUntrusted")) << log.dump();
        ASSERT_TRUE(eventually([&] { return relay.accepted() >= 2; })) << log.dump();
        EXPECT_EQ(log.count("Login of user operator at "), 1u) << "once per outage\n" << log.dump();
        service->stop();
        // The server prints every user-name login it receives.
        EXPECT_FALSE(server.waitForLine("login ", std::chrono::milliseconds(200)).has_value());
        EXPECT_FALSE(latest("Double") && latest("Double")->state == TagState::OK);
    }

    std::filesystem::create_directories(dataFolder() / "trustedServers");
    std::filesystem::copy_file(serverCertificate, dataFolder() / "trustedServers" / "server.pem");
    log.clear();
    subscriber->forget();
    startService({opcuaTag("Double", TagType::Numeric), opcuaTag("Int16", TagType::Numeric, 1, IOType::BiDir, "wrong")},
                 {{"plc", {{"url", server.url()}, {"user", "operator"}, {"password", "secret"}}},
                  {"wrong", {{"url", server.url()}, {"user", "operator"}, {"password", "guess"}}}});
    ASSERT_TRUE(eventually([&] { return shows("Double", TagValue(21.5)); })) << log.dump();
    EXPECT_TRUE(server.waitForLine("login operator", std::chrono::seconds(5)).has_value());
    ASSERT_TRUE(log.waitFor("Couldn't connect to " + server.url() + ". Error: ")) << log.dump();
    EXPECT_FALSE(latest("Int16") && latest("Int16")->state == TagState::OK);
    EXPECT_EQ(log.count("guess"), 0u);
    EXPECT_EQ(log.count("secret"), 0u);
}

// Results pair with the nodes of a Read by position only. A server that
// answers with fewer results than nodes would give each tag its neighbour's
// value with state OK; one that answers with far more would make the client
// decode a flood. Either answer is refused whole, with a line: no tag takes
// a value from it.
TEST_F(OpcuaPeerTest, AReadAnswerWithAnotherCountOfResultsIsRefusedWhole) {
    struct Case {
        char const* results;
        char const* line;
    };
    for (auto const& [results, line] : std::vector<Case>{
             {"-1", "The server answered a request of 3 items with 2 results: the answer is refused"},
             {"1", "The server answered a request of 3 items with 4 results: the answer is refused"},
             {"100000", "The server's answer would take more memory than its request allows"},
         }) {
        SCOPED_TRACE(results);
        OpcUaTestServer server({"--read-results", results});
        log.clear();
        subscriber->forget();
        startService({opcuaTag("Bulk.1", TagType::Numeric), opcuaTag("Bulk.2", TagType::Numeric),
                      opcuaTag("Bulk.3", TagType::Numeric)},
                     {{"plc", {{"url", server.url()}}}});
        ASSERT_TRUE(log.waitFor(line, std::chrono::seconds(30))) << log.dump();
        // Every poll was refused: the tags never showed a value as OK.
        for (auto const& update : subscriber->updates()) {
            for (auto const& element : update.values) {
                EXPECT_NE(element.state, TagState::OK) << update.id << " showed " << element.value.toString();
            }
        }
        service->stop();
    }
}

// An answer larger than the client takes (three texts of 6 MiB against
// 16 MiB) is not sent by the server, which fails the Read instead: the
// connection is made again, and the log says why, not only that it was lost.
TEST_F(OpcuaPeerTest, AReadFailedForAnAnswerTooLargeSaysWhy) {
    OpcUaTestServer server({"--big-reads", "6"});
    startService({opcuaTag("Bulk.1", TagType::Numeric), opcuaTag("Bulk.2", TagType::Numeric),
                  opcuaTag("Bulk.3", TagType::Numeric)},
                 {{"plc", {{"url", server.url()}}}});
    ASSERT_TRUE(log.waitFor("Couldn't read from " + server.url() + ": BadTcpMessageTooLarge", std::chrono::seconds(30)))
        << log.dump();
    EXPECT_TRUE(log.waitFor("lost connection plc")) << log.dump();
    for (auto const& update : subscriber->updates()) {
        for (auto const& element : update.values) {
            EXPECT_NE(element.state, TagState::OK) << update.id << " showed " << element.value.toString();
        }
    }
}

TEST_F(OpcuaPeerTest, SignAndEncryptWithATrustedServerOnlyAndNoFallback) {
    OpcUaTestServer server;
    auto const serverCertificate = server.pkiFolder() / "server" / "own" / "certs" / "certificate.pem";
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(serverCertificate); }));
    // Not yet trusted: refused, and nothing goes out without security. The
    // refusal is written once for the outage, not at every attempt.
    {
        OstrelIot::Testing::OpcUaRequestRecorder relay(server.port());
        startService({opcuaTag("Double", TagType::Numeric)}, {{"plc", {{"url", relay.url()}}}},
                     {{"useClientCertificate", true}, {"generateClientCertificate", true}});
        ASSERT_TRUE(log.waitFor("Couldn't connect to " + relay.url())) << log.dump();
        ASSERT_TRUE(eventually([&] { return relay.accepted() >= 3; })) << log.dump();
        EXPECT_EQ(log.count("Refused the certificate of the server at " + relay.url()), 1u) << log.dump();
        EXPECT_EQ(log.count("Couldn't connect to " + relay.url()), 1u) << log.dump();
        EXPECT_TRUE(std::filesystem::exists(dataFolder() / "cert.pem"));
        EXPECT_FALSE(latest("Double") && latest("Double")->state == TagState::OK);
        service->stop();
    }

    std::filesystem::create_directories(dataFolder() / "trustedServers");
    std::filesystem::copy_file(serverCertificate, dataFolder() / "trustedServers" / "server.pem");
    std::ofstream(dataFolder() / "trustedServers" / "broken.pem") << "not a certificate";
    startService({opcuaTag("Double", TagType::Numeric)}, {{"plc", {{"url", server.url()}}}},
                 {{"useClientCertificate", true}, {"generateClientCertificate", true}});
    ASSERT_TRUE(eventually([&] { return shows("Double", TagValue(21.5)); })) << log.dump();
    EXPECT_TRUE(log.contains("Couldn't read broken.pem as trusted server certificate. Error: "));
    service->stop();

    // A secured connection whose certificate cannot be read fails; it is
    // not made without security.
    log.clear();
    std::filesystem::remove(dataFolder() / "key.pem");
    startService({opcuaTag("Double", TagType::Numeric)}, {{"plc", {{"url", server.url()}}}},
                 {{"useClientCertificate", true}});
    ASSERT_TRUE(log.waitFor("Couldn't configure encryption for client. Error: ")) << log.dump();
    subscriber->forget();
    EXPECT_FALSE(eventually([&] { return latest("Double").has_value() && latest("Double")->state == TagState::OK; },
                            std::chrono::seconds(2)));
}

TEST_F(OpcuaPeerTest, AStoppedServerShowsLostTagsThatReturnWithIt) {
    for (bool subscribed : {false, true}) {
        SCOPED_TRACE(subscribed ? "subscribed" : "polled");
        auto server = std::make_unique<OpcUaTestServer>();
        auto const port = server->port();
        subscriber->forget();
        startService({opcuaTag("Double", TagType::Numeric)},
                     {{"plc", {{"url", server->url()}, {"readAccess", subscribed ? "1" : "0"}}}});
        ASSERT_TRUE(eventually([&] { return shows("Double", TagValue(21.5)); }));
        server->stop();
        ASSERT_TRUE(eventually([&] { return failed("Double"); }));
        server = std::make_unique<OpcUaTestServer>(std::vector<std::string>{"--port", std::to_string(port)});
        ASSERT_TRUE(eventually([&] { return shows("Double", TagValue(21.5)); }));
        service->stop();
    }
}

// The server ends the subscription on its own, as a run-out lifetime does
// (StatusChangeNotification BadTimeout) and by deleting it (Publish answered
// BadNoSubscription): the driver makes it again on the same connection and
// the changing value flows again.
TEST_F(OpcuaPeerTest, ASubscriptionTheServerEndsIsMadeAgainAndValuesFlowAgain) {
    OpcUaTestServer server({"--changing", "1"});
    startService({opcuaTag("Changing.0", TagType::Numeric, 1, IOType::Input)},
                 {{"plc", {{"url", server.url()}, {"readAccess", "true"}}}});
    auto const value = [&] {
        auto const element = latest("Changing.0");
        return element && element->state == TagState::OK ? element->value.get<double>() : -1.0;
    };
    ASSERT_TRUE(eventually([&] { return value() > 0; })) << log.dump();
    // The tick the server made the next subscription at: "Changing.0" takes
    // the tick's count as its value, so a value past it came through that
    // subscription; a late one of the ended subscription is never past it.
    auto const madeAtTick = [&] {
        std::string const prefix = "subscription made at tick ";
        auto const line = server.waitForLine(prefix, std::chrono::seconds(30));
        return line ? std::stod(line->substr(prefix.size())) : -1.0;
    };
    ASSERT_GE(madeAtTick(), 0.0) << "the first subscription";
    // An end costs no connection: from the signal until the new
    // subscription's values flow, the connection is not lost. (A loss at
    // another time, a call that missed its deadline on a loaded machine, is
    // the reconnect doing its work, not the end's doing.)
    std::size_t ended = 0;
    for (auto const& [signalNumber, status] :
         std::vector<std::pair<int, std::string>>{{SIGUSR1, "BadTimeout"}, {SIGUSR2, "BadNoSubscription"}}) {
        SCOPED_TRACE(status);
        auto const lossesBefore = log.count("lost connection plc");
        server.signal(signalNumber);
        EXPECT_EQ(server.waitForLine("ended ", std::chrono::seconds(10)), "ended 1 subscriptions");
        ++ended;
        ASSERT_TRUE(eventually([&] { return log.count("was ended by the server") == ended; }))
            << log.dump();
        EXPECT_EQ(log.count("(" + status + "), it is made again"), 1u) << log.dump();
        // The next end may only be asked for once the server holds the new
        // subscription, and its values reach the tag.
        double const tick = madeAtTick();
        ASSERT_GE(tick, 0.0) << log.dump();
        ASSERT_TRUE(eventually([&] { return value() > tick; })) << log.dump();
        EXPECT_EQ(log.count("lost connection plc"), lossesBefore) << "the connection stays\n" << log.dump();
    }
}

// A server that keeps ending the subscription has it made again after 1 s,
// then 2 s, then 4 s...: not as fast as it ends it. The server is asked to
// end it again and again; an end can only come once the subscription was
// made again, so the time from the signal that ended one to the end of the
// next is at least the pause the driver announced in between.
TEST_F(OpcuaPeerTest, ASubscriptionTheServerKeepsEndingIsMadeAgainLessAndLessOften) {
    OpcUaTestServer server({"--changing", "1"});
    startService({opcuaTag("Changing.0", TagType::Numeric, 1, IOType::Input)},
                 {{"plc", {{"url", server.url()}, {"readAccess", "true"}}}});
    ASSERT_TRUE(eventually(
        [&] {
            auto const e = latest("Changing.0");
            return e && e->state == TagState::OK;
        }))
        << log.dump();
    using Clock = std::chrono::steady_clock;
    // For each end: when the signal that caused it was sent, and when the
    // server said it had ended the subscription.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> ends;
    // Each end is taken without a loss of the connection: from the signal
    // that ended it until the driver said when it makes it again. (A loss at
    // another time, a call that missed its deadline on a loaded machine, is
    // the reconnect doing its work, not the end's doing.)
    for (std::size_t end = 1; end <= 3; ++end) {
        auto const lossesBefore = log.count("lost connection plc");
        Clock::time_point signalled;
        ASSERT_TRUE(eventually(
            [&] {
                signalled = Clock::now();
                server.signal(SIGUSR1);
                return server.waitForLine("ended ", std::chrono::seconds(10)) == "ended 1 subscriptions";
            },
            std::chrono::seconds(60)))
            << log.dump();
        ends.emplace_back(signalled, Clock::now());
        ASSERT_TRUE(eventually([&] { return log.count("was ended by the server") == end; }))
            << log.dump();
        EXPECT_EQ(log.count("lost connection plc"), lossesBefore) << "the connection stays\n" << log.dump();
    }
    EXPECT_EQ(log.count("it is made again in 1000 ms"), 1u) << log.dump();
    EXPECT_EQ(log.count("it is made again in 2000 ms"), 1u) << log.dump();
    EXPECT_EQ(log.count("it is made again in 4000 ms"), 1u) << log.dump();
    EXPECT_GE(ends[1].second - ends[0].first, std::chrono::milliseconds(1000));
    EXPECT_GE(ends[2].second - ends[1].first, std::chrono::milliseconds(2000));
    // The driver stops while its subscription is being made again.
    auto const stopping = Clock::now();
    service->stop();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10)) << "a stack call ends by its deadline";
}

}  // namespace
}  // namespace OstrelIot

namespace OstrelIot {

// A connection none of whose identifiers name a node of the server (its
// namespace URI is not the server's) reads none of them: a Read without
// nodes is refused, which would end and rebuild the connection on every
// poll (it reads the server's state instead). Its tags keep their state;
// the connection beside it is read on.
TEST_F(OpcuaPeerTest, AConnectionWithoutAnyResolvedNodeReadsNothingAndStaysConnected) {
    OpcUaTestServer server({"--changing", "1"});
    auto ghost = opcuaTag("Ghost", TagType::Numeric, 1, IOType::Input, "ghost");
    ghost.driverParameters["Identifier"] = "s:Changing.0;urn:not:this:server";
    startService({opcuaTag("Changing.0", TagType::Numeric, 1, IOType::Input), ghost},
                 {{"plc", {{"url", server.url()}}}, {"ghost", {{"url", server.url()}}}});
    ASSERT_TRUE(eventually([&] { return log.contains("Connected with ghost"); }));
    auto const value = [&] {
        auto const element = latest("Changing.0");
        return element && element->state == TagState::OK ? element->value.get<double>() : -1.0;
    };
    // Several polls of both connections: the changing value is seen to
    // change three times.
    for (int i = 0; i < 3; ++i) {
        double const before = value();
        ASSERT_TRUE(eventually([&] { return value() > before; })) << log.dump();
    }
    EXPECT_EQ(log.count("lost connection ghost"), 0u) << log.dump();
    EXPECT_EQ(log.count("Connected with ghost"), 1u);
    EXPECT_FALSE(latest("Ghost").has_value()) << "the tag keeps the state it had";
}

// A variable whose value is of another kind than its tag (a text for a
// Numeric tag, a number for a Boolean or String tag) shows the error, with
// the zero of the tag's kind, polled and subscribed alike; the tag of the
// right kind beside it reads the same variables as before.
TEST_F(OpcuaPeerTest, AValueOfAnotherKindThanItsTagShowsTheErrorAndIsLogged) {
    for (bool subscribed : {false, true}) {
        SCOPED_TRACE(subscribed ? "subscribed" : "polled");
        OpcUaTestServer server;
        subscriber->forget();
        auto textAsNumber = opcuaTag("textAsNumber", TagType::Numeric);
        textAsNumber.driverParameters["Identifier"] = "s:String;urn:ostrel:test";
        auto numberAsBool = opcuaTag("numberAsBool", TagType::Boolean);
        numberAsBool.driverParameters["Identifier"] = "s:Double;urn:ostrel:test";
        auto numberAsText = opcuaTag("numberAsText", TagType::String);
        numberAsText.driverParameters["Identifier"] = "s:Double;urn:ostrel:test";
        startService({textAsNumber, numberAsBool, numberAsText, opcuaTag("Double", TagType::Numeric),
                      opcuaTag("String", TagType::String)},
                     {{"plc", {{"url", server.url()}, {"readAccess", subscribed ? "true" : "false"}}}});
        auto const refused = [&](std::string const& id, TagValue const& zero) {
            auto const element = latest(id);
            return element && element->state == TagState::INTERNAL_ERROR && element->value == zero;
        };
        ASSERT_TRUE(eventually(
            [&] {
                return shows("Double", TagValue(21.5)) && shows("String", TagValue("h\xc3\xa9llo")) &&
                       refused("textAsNumber", TagValue(0.0)) && refused("numberAsBool", TagValue(false)) &&
                       refused("numberAsText", TagValue(""));
            }))
            << log.dump();
        EXPECT_TRUE(log.contains("value of \"s:String;urn:ostrel:test\" is a text, which tag textAsNumber (1 element(s)) cannot hold"))
            << log.dump();
        service->stop();
    }
}

}  // namespace OstrelIot

namespace OstrelIot {
namespace {

// The sessions the server holds (its CurrentSessionCount), the reading
// client's own left out; -1 when it could not be read, as when the server
// refuses another session (BadTooManySessions).
int otherSessionsAt(OpcUaTestServer const& server) {
    OpcUa::OpcUaClient client;
    if (client.connect(server.url()) != OpcUa::StatusCodes::Good) return -1;
    OpcUa::Variant count;
    if (client.readValueAttribute(OpcUa::NodeId::numeric(0, 2277), count) != OpcUa::StatusCodes::Good) return -1;
    try {
        return static_cast<int>(count.value<OpcUa::BuiltinType::UInt32>()) - 1;
    } catch (std::exception const&) {
        return -1;
    }
}

}  // namespace

// Connections given anew and a driver stopped while its clients are in the
// middle of connecting, again and again: every session a client opened is
// closed, whatever step the connect had reached, so the server is left with
// none (it would keep each for the driver's whole session timeout). A
// server that answers later than the short time a stop leaves for the close
// keeps that session: the driver says so, one line each, and the server
// holds no session beyond those.
TEST_F(OpcuaPeerTest, ConnectsCutShortByNewConnectionsOrAStopLeaveNoSessionOnTheServer) {
    OpcUaTestServer server;
    ASSERT_EQ(otherSessionsAt(server), 0);
    auto const connections = [&] {
        return Connections{{"UA1", {{"url", server.url()}}}, {"UA2", {{"url", server.url()}}}};
    };
    std::vector<TagDefinition> const tags{opcuaTag("Double", TagType::Numeric, 1, IOType::BiDir, "UA1"),
                                          opcuaTag("Int32", TagType::Numeric, 1, IOType::BiDir, "UA2")};
    for (int round = 0; round < 40; ++round) {
        startService(tags, connections());
        // The cut falls at another step of the connects each round: no
        // wait, then up to 40 ms, about as long as a connect takes here.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 9 * 5));
        std::dynamic_pointer_cast<IConnectionConfigurable>(service)->setConnections(connections());
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 * 6));
        service->stop();
    }
    auto const toldLeft = [&] { return static_cast<int>(log.count("may keep a session of this client")); };
    auto const noneBeyondThoseTold = [&] {
        auto const left = otherSessionsAt(server);
        return left >= 0 && left <= toldLeft();
    };
    EXPECT_TRUE(eventually(noneBeyondThoseTold))
        << otherSessionsAt(server) << " sessions left open, " << toldLeft()
        << " told (-1: none could be opened to count them)";
    // The driver still connects after all that.
    startService(tags, connections());
    EXPECT_TRUE(eventually([&] { return shows("Double", TagValue(21.5)); })) << log.dump();
    service->stop();
    EXPECT_TRUE(eventually(noneBeyondThoseTold))
        << otherSessionsAt(server) << " sessions left open, " << toldLeft() << " told";
}

}  // namespace OstrelIot
