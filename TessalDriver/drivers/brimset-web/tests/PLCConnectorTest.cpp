// The connector against a real Majordomo peer on loopback: the frames it
// sends, the records it takes from the replies, and its failures.
#include "PLCConnector.hpp"

#include "ostrel/testing/IecRuntimeTestPeer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <msgpack.hpp>

namespace {

using Connector::IecApplication;
using Connector::IecVariable;
using Connector::PLCConnector;
using OstrelIot::Testing::IecRuntimeTestPeer;
using OstrelIot::Testing::iecVariable;
using Frames = std::vector<std::string>;

class PLCConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer.setApplications({{{"id", "5"}, {"type", "iec"}, {"pluginType", "codesys"}},
                              {{"id", "9"}, {"type", "iec"}, {"pluginType", "codesys"}}});
        peer.setVariables("5", {iecVariable("12", "Speed", "3.5", "REAL"), iecVariable("13", "On", "TRUE", "BOOL")});
        peer.setVariables("9", {iecVariable("1", "Other", "1", "INT")});
        ASSERT_EQ(connector.connect(peer.endpoint()), 0);
    }

    IecRuntimeTestPeer peer;
    PLCConnector connector;
};

TEST_F(PLCConnectorTest, RequestsCarryTheRequestLineAndABodyOnlyWhenThereIsOne) {
    std::list<IecApplication> applications;
    std::list<IecVariable> variables;
    EXPECT_EQ(connector.GetApplications(&applications), 0);
    EXPECT_EQ(connector.GetApplicationVariables(&variables, "5"), 0);
    EXPECT_EQ(connector.SetApplicationVariableValue("5", "12", "3.5"), 0);
    EXPECT_EQ(connector.SetApplicationVariableValue("5", "12", ""), 0);
    EXPECT_EQ(peer.requests(), (std::vector<Frames>{{"GET apps"},
                                                    {"GET apps?id=5&q=variables"},
                                                    {"POST apps?id=5&varId=12&action=var_update", "", "3.5"},
                                                    {"POST apps?id=5&varId=12&action=var_update"}}));

    ASSERT_EQ(applications.size(), 2u);
    EXPECT_EQ(applications.front().id, "5");
    EXPECT_EQ(applications.front().pluginType, "codesys");
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables.front().id, "12");
    EXPECT_EQ(variables.front().name, "Speed");
    EXPECT_EQ(variables.front().value, "3.5");
    EXPECT_EQ(variables.front().datatype, "REAL");
    EXPECT_EQ(variables.front().section, "main");
}

TEST_F(PLCConnectorTest, OnlyMapsWithEnoughEntriesBecomeRecords) {
    // A number, a map of 5 entries, and a map of 6 of which one names no field.
    std::stringstream body;
    msgpack::packer<std::stringstream> packer(body);
    packer.pack_array(3);
    packer.pack(42);
    packer.pack(std::map<std::string, std::string>{
        {"id", "1"}, {"type", "t"}, {"name", "n"}, {"value", "v"}, {"datatype", "INT"}});
    packer.pack(std::map<std::string, std::string>{
        {"id", "2"}, {"type", "t"}, {"name", "n"}, {"value", "v"}, {"datatype", "INT"}, {"colour", "red"}});
    peer.setRawBody(body.str());

    std::list<IecVariable> variables;
    EXPECT_EQ(connector.GetApplicationVariables(&variables, "5"), 0);
    ASSERT_EQ(variables.size(), 1u);
    EXPECT_EQ(variables.front().id, "2");
    EXPECT_EQ(variables.front().section, "");

    // The same body as applications: both maps have more than 2 entries.
    std::list<IecApplication> applications;
    EXPECT_EQ(connector.GetApplications(&applications), 0);
    EXPECT_EQ(applications.size(), 2u);
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Bodies found by fuzzing: an array and a map whose counts (0xdddddddd,
// 0xffffffff) no body of this size can hold. The unpacker reserved room for
// every element on reading the count, 128 GB and more for a reply of a few
// dozen bytes. Such a body is refused like any other that is no
// MessagePack: the list stays as it was, and the connector goes on.
TEST_F(PLCConnectorTest, ACountTheBodyCannotHoldReservesNothingAndTheBodyIsRefused) {
    std::string const bodies[] = {
        fromHex(
            "9286a864618282828282828282828282828282828282828282828282828282828282828282238282828282828282828282828282"
            "82828282828282828282828282828282ffffff07dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
            "dddddddddddd74019286a86461617461"),
        fromHex(
            "9283a2696e6c4d659c5b9e8f8fce55946c6e6c4d657567696e54ffffffffffffffffffffffffffffffffffffffdfffffffffffff"
            "ffffffffffffffffffffffffffffffffffffffffffffffffff797065a7"),
    };
    for (auto const& body : bodies) {
        peer.setRawBody(body);
        std::list<IecVariable> variables;
        EXPECT_EQ(connector.GetApplicationVariables(&variables, "5"), 0);
        EXPECT_TRUE(variables.empty());
        std::list<IecApplication> applications;
        EXPECT_EQ(connector.GetApplications(&applications), 0);
        EXPECT_TRUE(applications.empty());
    }
    peer.setRawBody(OstrelIot::Testing::packRecords({iecVariable("12", "Speed", "3.5", "REAL")}));
    std::list<IecVariable> variables;
    EXPECT_EQ(connector.GetApplicationVariables(&variables, "5"), 0);
    EXPECT_EQ(variables.size(), 1u);
}

// What a body becomes unpacked is measured before it is unpacked: the
// unpacker's objects, more than 20 bytes for an element of one byte, and
// the connector's records, a few hundred bytes for a map of six entries of
// one byte each. A body past the bound is refused with the list as it was
// and said to the caller; the runtime's largest list is taken whole.
TEST_F(PLCConnectorTest, ABodyIsRefusedWhenItsObjectsAndRecordsWouldPassTheUnpackedBound) {
    constexpr auto bodyRoom = static_cast<std::size_t>(PLCConnector::MAX_REPLY_BYTES) - 64;
    std::string const sixEntries = "\x86" + std::string(12, '\xc0');
    struct Case {
        char const* name;
        std::string body;
        int result;
        std::size_t records;
    };
    auto const largest = OstrelIot::Testing::variablesFilling(bodyRoom);
    Case const cases[] = {
        {"the runtime's largest list", OstrelIot::Testing::packRecords(largest), 0, largest.size()},
        {"one-byte elements filling the reply", OstrelIot::Testing::packFilledArray("\xc0", bodyRoom), -1, 0},
        // About 20 MB of unpacked objects, within the bound; with their
        // records, some 15 MB more, past it.
        {"maps whose records pass the bound", OstrelIot::Testing::packFilledArray(sixEntries, 13 * 64'000 + 5), -1, 0},
    };
    // 4 MiB and its unpacking may take longer than 250 ms on a loaded machine.
    PLCConnector patient(60'000);
    ASSERT_EQ(patient.connect(peer.endpoint()), 0);
    std::vector<PLCConnector::Trouble> troubles;
    patient.onTrouble([&](std::string const&, PLCConnector::Trouble trouble) { troubles.push_back(trouble); });
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        troubles.clear();
        peer.setRawVariables("5", each.body);
        std::list<IecVariable> variables{{"kept", "", "", "", "", ""}};
        EXPECT_EQ(patient.GetApplicationVariables(&variables, "5"), each.result);
        EXPECT_EQ(variables.size(), 1 + each.records);
        EXPECT_EQ(variables.front().id, "kept");
        if (each.result == 0) {
            EXPECT_TRUE(troubles.empty());
            ASSERT_GE(variables.size(), 2u);
            EXPECT_EQ(std::next(variables.begin())->value, "7.25");
        } else {
            EXPECT_EQ(troubles, std::vector<PLCConnector::Trouble>{PLCConnector::Trouble::UnpackedTooLarge});
        }
    }
}

TEST_F(PLCConnectorTest, AStatusOtherThan200FailsButTheBodyIsStillTaken) {
    peer.setMode(IecRuntimeTestPeer::Mode::NotFound);
    std::list<IecVariable> variables;
    EXPECT_EQ(connector.GetApplicationVariables(&variables, "5"), -1);
    EXPECT_EQ(variables.size(), 2u);
    EXPECT_EQ(connector.SetApplicationVariableValue("5", "12", "1"), -1);
    EXPECT_EQ(peer.value("5", "Speed"), "3.5");
}

TEST_F(PLCConnectorTest, NoReplyFailsAndLeavesTheListAlone) {
    peer.setMode(IecRuntimeTestPeer::Mode::NoReply);
    std::list<IecApplication> applications{{"kept", "", ""}};
    EXPECT_EQ(connector.GetApplications(&applications), -1);
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications.front().id, "kept");
    EXPECT_EQ(connector.SetApplicationVariableValue("5", "12", "1"), -1);

    // The runtime answers again: the connection is usable without a reconnect.
    peer.setMode(IecRuntimeTestPeer::Mode::Normal);
    EXPECT_EQ(connector.GetApplications(&applications), 0);
    EXPECT_EQ(applications.size(), 3u);
}

TEST_F(PLCConnectorTest, AReplyThatComesAfterItsTimeoutIsNeverTakenForTheNextRequest) {
    peer.setMode(IecRuntimeTestPeer::Mode::Late);
    std::list<IecVariable> first;
    EXPECT_EQ(connector.GetApplicationVariables(&first, "5"), -1);
    EXPECT_TRUE(first.empty());

    // The peer now sends the held-back reply of application 5 just before
    // the answer for application 9.
    peer.setMode(IecRuntimeTestPeer::Mode::Normal);
    std::list<IecVariable> second;
    EXPECT_EQ(connector.GetApplicationVariables(&second, "9"), 0);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.front().name, "Other");
}

TEST(PLCConnectorStateTest, ConnectAndDisconnectOnlyChangeTheStateOnce) {
    PLCConnector connector;
    EXPECT_FALSE(connector.isconnected());
    EXPECT_EQ(connector.disconnect(), -1);
    std::list<IecApplication> applications;
    EXPECT_EQ(connector.GetApplications(&applications), -1);
    EXPECT_EQ(connector.connect("tcp://127.0.0.1:1"), 0);
    EXPECT_EQ(connector.connect("tcp://127.0.0.1:1"), -1);
    EXPECT_TRUE(connector.isconnected());
    EXPECT_EQ(connector.disconnect(), 0);
    EXPECT_EQ(connector.disconnect(), -1);
}

}  // namespace
