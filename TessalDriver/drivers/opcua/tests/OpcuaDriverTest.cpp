// The driver's own logic over a fake of its clients: which identifiers each
// connection reads, which tags receive a value, how writes are dispatched
// and what a lost connection does.
#include "OpcuaDriver.hpp"
#include "ostrel/testing/DriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <future>
#include <mutex>

namespace OstrelIot::DriverOpcua {
namespace {

using namespace OstrelIot::DriverTesting;

// What the driver did with the clients of one test; guarded, since the
// test thread looks while the driver thread works.
struct ClientLog {
    std::mutex mutex;
    int built = 0;
    std::vector<std::string> calls;
    std::map<std::string, std::function<void()>> closedCallbacks;
    std::map<std::string, std::function<void(ReadResult const&)>> valueCallbacks;
    bool failReads = false;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::size_t count(std::string const& call) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
};

std::string joined(std::set<std::string> const& identifiers) {
    std::string text;
    for (auto const& identifier : identifiers) text += (text.empty() ? "" : ",") + identifier;
    return text;
}

class FakeClient final : public IOPCUAConnection {
public:
    FakeClient(std::shared_ptr<ClientLog> log, std::string name) : log(std::move(log)), name(std::move(name)) {}
    ~FakeClient() override { log->add(name + " destroyed"); }
    void connect(bool) override {}
    void disconnect() override {}
    void setVariableIdentifiers(std::set<std::string> const& all, std::set<std::string> const& toRead) override {
        log->add(name + " identifiers " + joined(all) + " read " + joined(toRead));
    }
    void setValueCallback(std::function<void(ReadResult const&)> callback) override {
        std::lock_guard lock(log->mutex);
        log->valueCallbacks[name] = std::move(callback);
    }
    void setConnectionClosedCallback(std::function<void()> callback) override {
        std::lock_guard lock(log->mutex);
        log->closedCallbacks[name] = std::move(callback);
    }
    std::vector<ReadResult> readValues(std::set<std::string> const& identifiers) override {
        log->add(name + " read " + joined(identifiers));
        {
            std::lock_guard lock(log->mutex);
            if (log->failReads) throw std::runtime_error("BadSessionIdInvalid");
        }
        std::vector<ReadResult> results;
        for (auto const& identifier : identifiers) {
            results.push_back({identifier, ::TagValue(static_cast<double>(identifier.size())), ::TagState::OK});
        }
        return results;
    }
    void writeString(std::string const& identifier, std::string const& text) override {
        log->add(name + " string " + identifier + " " + text);
    }
    void writeBoolean(std::string const& identifier, bool value, std::int32_t index) override {
        log->add(name + " bool " + identifier + " " + (value ? "true " : "false ") + std::to_string(index));
    }
    void writeNumber(std::string const& identifier, double value, std::int32_t index) override {
        if (identifier == "s:gone;urn:x") throw std::runtime_error("Unknown variable");
        log->add(name + " number " + identifier + " " + std::to_string(static_cast<int>(value)) + " " +
                 std::to_string(index));
    }

private:
    std::shared_ptr<ClientLog> log;
    std::string name;
};

class FakeFactory final : public IOPCUAConnectionFactory {
public:
    explicit FakeFactory(std::shared_ptr<ClientLog> log) : log(std::move(log)) {}
    std::unique_ptr<IOPCUAConnection> build(std::shared_ptr<boost::asio::io_context>, DriverParameters const&,
                                            DriverParameters const&, std::filesystem::path const&,
                                            std::string const& name, bool,
                                            std::shared_ptr<OpcUa::WaitInterrupt const>) override {
        {
            std::lock_guard lock(log->mutex);
            ++log->built;
        }
        return std::make_unique<FakeClient>(log, name);
    }

private:
    std::shared_ptr<ClientLog> log;
};

// Lets the test run a step on the driver thread, where the clients call back.
class TestDriver : public OpcuaDriver {
public:
    using OpcuaDriver::OpcuaDriver;
    void onDriverThread(std::function<void()> work) { post(std::move(work)); }
};

DriverTagDefinition definition(std::string id, std::string server, std::string identifier,
                               ::TagType type = ::TagType::Numeric, ::IOType ioType = ::IOType::BiDir,
                               std::int32_t arraySize = 1) {
    DriverTagDefinition tag;
    tag.id = std::move(id);
    tag.type = type;
    tag.ioType = ioType;
    tag.arraySize = arraySize;
    if (!server.empty()) tag.parameters["Server"] = std::move(server);
    if (!identifier.empty()) tag.parameters["Identifier"] = std::move(identifier);
    return tag;
}

class OpcuaDriverTest : public ::testing::Test {
protected:
    OpcuaDriverTest() {
        driver.setClientFactory(std::make_unique<FakeFactory>(clients));
        driver.setRetryDelayForTests(std::chrono::milliseconds(20));
        driver.setTagUpdatedListener([this](TagUpdatedMessage message) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(message));
        });
        std::vector<DriverTagDefinition> const tags{
            definition("A", "plc", "s:x;urn:x"),
            definition("B", "plc", "s:x;urn:x", ::TagType::Numeric, ::IOType::Input),
            definition("C", "plc", "s:yy;urn:x", ::TagType::Numeric, ::IOType::Output),
            definition("D", "plc", "s:yy;urn:x"),
            definition("E", "nowhere", "s:x;urn:x"),
            definition("F", "out", "s:zzz;urn:x", ::TagType::Numeric, ::IOType::Output),
            definition("G", "plc", "s:arr;urn:x", ::TagType::Numeric, ::IOType::BiDir, 10),
            definition("H", "plc", "s:flag;urn:x", ::TagType::Boolean),
            definition("I", "plc", "s:text;urn:x", ::TagType::String),
            definition("J", "plc", "s:gone;urn:x"),
            definition("K", "plc", ""),
        };
        driver.addTagDefinitions(tags);
        std::vector<std::string> ids;
        for (auto const& tag : tags) ids.push_back(tag.id);
        driver.registerTagDefinitions(ids);
        driver.addConnections({{"plc", {{"url", "opc.tcp://plc"}}}, {"out", {{"url", "opc.tcp://out"}}}});
        driver.start();
    }
    ~OpcuaDriverTest() override { driver.stop(); }

    std::optional<TagUpdatedMessage> last(std::string const& id) {
        std::lock_guard lock(mutex);
        std::optional<TagUpdatedMessage> found;
        for (auto const& message : received) {
            if (message.tagId == id) found = message;
        }
        return found;
    }
    bool shows(std::string const& id, double value) {
        auto const message = last(id);
        return message && message->state == ::TagState::OK && message->value.isNumber &&
               message->value.getNumber() == value;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::shared_ptr<ClientLog> clients = std::make_shared<ClientLog>();
    TestDriver driver{logger};
    std::mutex mutex;
    std::vector<TagUpdatedMessage> received;
};

TEST_F(OpcuaDriverTest, EachConnectionReadsItsIdentifiersOnceAndEveryTagOfOneReceivesIt) {
    ASSERT_TRUE(eventually([&] {
        return clients->count("plc read s:arr;urn:x,s:flag;urn:x,s:gone;urn:x,s:text;urn:x,s:x;urn:x,s:yy;urn:x") > 1;
    })) << testing::PrintToString(clients->calls);
    EXPECT_NE(clients->count("plc identifiers s:arr;urn:x,s:flag;urn:x,s:gone;urn:x,s:text;urn:x,s:x;urn:x,s:yy;urn:x "
                             "read s:arr;urn:x,s:flag;urn:x,s:gone;urn:x,s:text;urn:x,s:x;urn:x,s:yy;urn:x"),
              0u)
        << "identifiers of a connection are handed over";
    // A connection of Output tags only reads no node, and its identifiers
    // are all known; it is still asked at each poll whether it is up.
    EXPECT_NE(clients->count("out identifiers s:zzz;urn:x read "), 0u);
    EXPECT_TRUE(eventually([&] { return clients->count("out read ") > 0; }));
    EXPECT_EQ(clients->count("out read s:zzz;urn:x"), 0u);
    EXPECT_NE(logger->count("error Driver parameters are invalid for tag K"), 0u);
    // Tags sharing an identifier both receive its value; the Output tag none:
    // its connection up, it is OK without a value, as is the Output tag of the
    // connection that is never read. A tag of no connection gets nothing.
    ASSERT_TRUE(eventually([&] { return shows("A", 9) && shows("B", 9) && shows("D", 10); }));
    for (auto const* output : {"C", "F"}) {
        EXPECT_TRUE(eventually([&] {
            auto const message = last(output);
            return message && message->state == ::TagState::OK && !message->value.hasKind();
        })) << output;
    }
    EXPECT_FALSE(last("E"));

    // A value that a subscription reports goes the same way.
    std::function<void(ReadResult const&)> report;
    {
        std::lock_guard lock(clients->mutex);
        report = clients->valueCallbacks.at("plc");
    }
    // On the driver thread, where the client calls it.
    driver.onDriverThread([&] { report(ReadResult{"s:yy;urn:x", ::TagValue(), ::TagState::INTERNAL_ERROR}); });
    ASSERT_TRUE(eventually([&] {
        auto const d = last("D");
        return d && d->state == ::TagState::INTERNAL_ERROR;
    }));
    // By the item's handle; a handle that names another identifier than
    // before reaches that identifier's tags. (The polls report their own
    // values in between: what counts is that these were reported.)
    auto const reported = [&](std::string const& id, double value) {
        std::lock_guard lock(mutex);
        return std::any_of(received.begin(), received.end(), [&](TagUpdatedMessage const& message) {
            return message.tagId == id && message.value.isNumber && message.value.getNumber() == value;
        });
    };
    driver.onDriverThread([&] { report(ReadResult{"s:x;urn:x", ::TagValue(11.0), ::TagState::OK, 1}); });
    ASSERT_TRUE(eventually([&] { return reported("A", 11) && reported("B", 11); }));
    driver.onDriverThread([&] { report(ReadResult{"s:yy;urn:x", ::TagValue(12.0), ::TagState::OK, 1}); });
    ASSERT_TRUE(eventually([&] { return reported("D", 12); }));
    EXPECT_FALSE(reported("A", 12) || reported("B", 12));
}

TEST_F(OpcuaDriverTest, WritesByTypeAndElement) {
    // Each connection connects on its own thread: a value read on one says
    // nothing of the other, and a write to a connection still connecting is
    // refused ("Not connected with client"), as it should be.
    ASSERT_TRUE(eventually([&] {
        return logger->count("info Connected with plc") == 1 && logger->count("info Connected with out") == 1;
    }));
    driver.write("G", ::TagValue(5.0), 3);
    driver.write("A", ::TagValue(7.0), 0);
    driver.write("H", ::TagValue(true), 0);
    driver.write("I", ::TagValue("abc"), 0);
    driver.write("C", ::TagValue(1.0), 0);
    driver.write("F", ::TagValue(2.0), 0);
    driver.write("E", ::TagValue(3.0), 0);
    driver.write("J", ::TagValue(4.0), 0);
    driver.write("K", ::TagValue(4.0), 0);
    ASSERT_TRUE(
        eventually([&] { return logger->count("error Couldn't write tag K. Driver parameters are invalid") == 1; }));
    // The writes go out on the connections' threads.
    ASSERT_TRUE(eventually([&] { return logger->count("error Couldn't write tag J. Unknown variable") == 1; }));
    for (char const* call :
         {"plc number s:arr;urn:x 5 3", "plc number s:x;urn:x 7 -1", "plc bool s:flag;urn:x true -1",
          "plc string s:text;urn:x abc", "plc number s:yy;urn:x 1 -1", "out number s:zzz;urn:x 2 -1"}) {
        EXPECT_TRUE(eventually([&] { return clients->count(call) == 1; })) << call;
    }
    EXPECT_EQ(logger->count("error Couldn't write tag E. Not connected with client nowhere "), 1u);
    EXPECT_EQ(logger->count("error Couldn't write tag J. Unknown variable"), 1u);
}

TEST_F(OpcuaDriverTest, AFailedReadOrAClosedConnectionReplacesTheClient) {
    ASSERT_TRUE(eventually([&] { return shows("A", 9); }));
    {
        std::lock_guard lock(clients->mutex);
        clients->failReads = true;
    }
    ASSERT_TRUE(eventually([&] {
        auto const a = last("A");
        return a && a->state == ::TagState::COMMUNICATION_ERROR;
    }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(clients->mutex);
        return clients->built >= 3;
    }));
    {
        std::lock_guard lock(clients->mutex);
        clients->failReads = false;
    }
    ASSERT_TRUE(eventually([&] { return shows("A", 9); }));

    // Reported from inside a call into the client: the client is destroyed
    // after the call, not in it.
    int const before = [&] {
        std::lock_guard lock(clients->mutex);
        return clients->built;
    }();
    auto const destroyedBefore = clients->count("out destroyed");
    auto const lostBefore = logger->count("error lost connection out");
    std::function<void()> closed;
    {
        std::lock_guard lock(clients->mutex);
        closed = clients->closedCallbacks.at("out");
    }
    std::promise<std::size_t> destroyedInside;
    driver.onDriverThread([&] {
        closed();
        closed();  // channel and session both report: one loss
        destroyedInside.set_value(clients->count("out destroyed"));
    });
    EXPECT_EQ(destroyedInside.get_future().get(), destroyedBefore);
    ASSERT_TRUE(eventually([&] { return clients->count("out destroyed") == destroyedBefore + 1; }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(clients->mutex);
        return clients->built == before + 1;
    }));
    EXPECT_EQ(logger->count("error lost connection out"), lostBefore + 1);
}

// What every connection attempt reports goes through the connection's log:
// each text once per outage, again after the connection was made, and no
// more than a bounded number of texts per outage.
TEST(OpcuaConnectionLoggerTest, EachTextOncePerOutage) {
    auto const lines = std::make_shared<RecordingLogger>();
    OPCUAConnectionLogger log(lines);
    for (int attempt = 0; attempt < 3; ++attempt) {
        log.error("Refused the certificate of the server at opc.tcp://plc");
        log.error("Couldn't connect to opc.tcp://plc. Error: BadCertificateUntrusted");
        log.warning("slow");
        log.info("Connected with plc");
    }
    EXPECT_EQ(lines->count("error Refused the certificate of the server at opc.tcp://plc"), 1u);
    EXPECT_EQ(lines->count("error Couldn't connect to opc.tcp://plc. Error: BadCertificateUntrusted"), 1u);
    EXPECT_EQ(lines->count("warning slow"), 1u);
    EXPECT_EQ(lines->count("info Connected with plc"), 3u) << "information is not held back";
    log.error("Couldn't connect to opc.tcp://plc. Error: BadTimeout");
    EXPECT_EQ(lines->count("error Couldn't connect to opc.tcp://plc. Error: BadTimeout"), 1u) << "a new cause";

    log.connected();
    log.error("Refused the certificate of the server at opc.tcp://plc");
    EXPECT_EQ(lines->count("error Refused the certificate of the server at opc.tcp://plc"), 2u) << "a new outage";

    for (std::size_t i = 0; i < 2 * OPCUAConnectionLogger::MAX_TEXTS; ++i) log.error("cause " + std::to_string(i));
    EXPECT_EQ(lines->count("error Further errors of this connection are not shown until it connects"), 1u);
    EXPECT_EQ(lines->lines().size(), 8u + OPCUAConnectionLogger::MAX_TEXTS - 1 + 1);
}

}  // namespace
}  // namespace OstrelIot::DriverOpcua
