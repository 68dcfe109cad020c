// The driver's hooks against the edge-data test server: which tags can be
// written, what a write sends, and what it reports.
#include "Cp8050Driver.hpp"

#include "EdgeDataLink.hpp"

#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace OstrelIot::DriverCp8050 {
namespace {

using namespace std::chrono_literals;
using Testing::EdgeDataTestServer;

// Lines come from the driver thread too, once one runs: each is taken
// under the lock, and a test reads them once that thread is done.
class RecordingLogger : public IDriverLogger {
public:
    void info(std::string const&) override {}
    void verbose(std::string const& text) override {
        std::lock_guard lock(mutex);
        verboseLines.push_back(text);
    }
    void warning(std::string const&) override {}
    void error(std::string const& text) override {
        std::lock_guard lock(mutex);
        errors.push_back(text);
    }
    bool hasVerbose(std::string const& line) const {
        std::lock_guard lock(mutex);
        return std::find(verboseLines.begin(), verboseLines.end(), line) != verboseLines.end();
    }
    mutable std::mutex mutex;
    std::vector<std::string> verboseLines;
    std::vector<std::string> errors;
};

// The hooks, called on the test thread in place of the driver thread.
class HookedDriver : public Cp8050Driver {
public:
    using Cp8050Driver::Cp8050Driver;
    using Cp8050Driver::onTagDefinitionsRegistered;
    using Cp8050Driver::readAsync;
    using Cp8050Driver::startAsync;
    using Cp8050Driver::stopAsync;
    using Cp8050Driver::writeAsync;
    void define(std::vector<DriverTagDefinition> definitions) { storeTagDefinitions(std::move(definitions)); }
    using Cp8050Driver::setRetryDelayForTests;
};

DriverTagDefinition tag(std::string id, TagType type, IOType ioType, std::string topic, std::string kind,
                        std::string bit = "", std::int32_t arraySize = 1) {
    DriverTagDefinition definition;
    definition.id = std::move(id);
    definition.type = type;
    definition.ioType = ioType;
    definition.arraySize = arraySize;
    definition.parameters = {{"Topic", std::move(topic)}, {"Type", std::move(kind)}};
    if (!bit.empty()) definition.parameters["Bit Adresse"] = bit;
    return definition;
}

std::uint64_t bitsOf(float number) {
    std::uint32_t bits;
    std::memcpy(&bits, &number, 4);
    return bits;
}

class Cp8050DriverTest : public ::testing::Test {
protected:
    Cp8050DriverTest() {
        server.declare({
            {"int", 1, 1, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
            {"flt", 2, 5, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
            {"bits", 3, 2, EdgeDataTestServer::BOTH, 0, 0xFF, 0},
            {"none", 4, 0, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
        });
        driver.setParameters({{"SocketPath", server.path().string()}});
        driver.setTagUpdatedListener([this](TagUpdatedMessage message) { reported.push_back(std::move(message)); });
        driver.define({
            tag("2_1", TagType::Numeric, IOType::Output, "int", "1"),
            tag("2_2", TagType::Numeric, IOType::Output, "flt", "1"),
            tag("1_3", TagType::Boolean, IOType::Output, "bits", "1", "4"),
            tag("1_4", TagType::Boolean, IOType::Output, "bits", "1", "30", 4),
            tag("2_5", TagType::Numeric, IOType::BiDir, "int", "1"),
            tag("2_6", TagType::Numeric, IOType::Output, "int", "3"),
            tag("2_7", TagType::Numeric, IOType::Output, "none", "1"),
            tag("1_8", TagType::Boolean, IOType::Output, "bits", "1"),
            tag("2_9", TagType::Numeric, IOType::Output, "absent", "1"),
        });
    }
    ~Cp8050DriverTest() override {
        driver.stop();
        driver.stopAsync();
    }

    Testing::TempDirectory folder;
    EdgeDataTestServer server{folder / "edgedata"};
    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    HookedDriver driver{logger};
    std::vector<TagUpdatedMessage> reported;
};

struct WriteCase {
    char const* name;
    std::string tagId;
    TagValue value;
    std::int32_t index;
    bool written;
    std::optional<std::uint64_t> sent;  // the bits the server receives
    std::string error;                  // the error logged, if any
};

void PrintTo(WriteCase const& c, std::ostream* out) { *out << c.name; }

class Cp8050WriteTest : public Cp8050DriverTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Cp8050WriteTest, OnlyValueTagsOfOutputPointsAreWrittenWithTheirValueOfTheRightKind) {
    auto const& c = GetParam();
    ASSERT_TRUE(driver.startAsync());
    driver.onTagDefinitionsRegistered();
    logger->errors.clear();

    EXPECT_EQ(driver.writeAsync(c.tagId, c.value, c.index), c.written);
    if (c.sent) {
        ASSERT_EQ(server.writes().size(), 1u);
        EXPECT_EQ(server.writes()[0].bits, c.sent);
    } else {
        EXPECT_TRUE(server.writes().empty());
    }
    if (c.error.empty()) {
        EXPECT_TRUE(logger->errors.empty()) << logger->errors.front();
    } else {
        EXPECT_THAT(logger->errors, ::testing::ElementsAre(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, Cp8050WriteTest,
    ::testing::Values(WriteCase{"NumberTruncatedIntoInt32", "2_1", TagValue(3.7), 0, true, 3, ""},
                      WriteCase{"NumberIntoFloat", "2_2", TagValue(3.7), 0, true, bitsOf(3.7f), ""},
                      WriteCase{"TrueSendsItsOneBit", "1_3", TagValue(true), 0, true, 16, ""},
                      WriteCase{"FalseSendsNoBitsAtAll", "1_3", TagValue(false), 0, true, 0, ""},
                      WriteCase{"ArrayElementAddsTheIndex", "1_4", TagValue(true), 1, true, 1u << 31, ""},
                      WriteCase{"ArrayElementPastBit31", "1_4", TagValue(true), 2, false, std::nullopt,
                                "Error writing tag: Bit position 32 is invalid. Only 32 bit values are supported"},
                      WriteCase{"BooleanWithoutBitAddress", "1_8", TagValue(true), 0, false, std::nullopt,
                                "Error writing tag: Driver parameter Bit Adresse is invalid in tag definition 1_8"},
                      WriteCase{"BiDirTag", "2_5", TagValue(1.0), 0, false, std::nullopt, ""},
                      WriteCase{"TimestampTag", "2_6", TagValue(1.0), 0, false, std::nullopt, ""},
                      WriteCase{"TopicNotWriteable", "2_9", TagValue(1.0), 0, false, std::nullopt, ""},
                      WriteCase{"UnknownTag", "2_99", TagValue(1.0), 0, false, std::nullopt, ""},
                      WriteCase{"BoolToNumericTag", "2_1", TagValue(true), 0, false, std::nullopt,
                                "Error writing tag: the value does not fit tag 2_1"},
                      WriteCase{"TextToNumericTag", "2_1", TagValue("fast"), 0, false, std::nullopt,
                                "Error writing tag: the value does not fit tag 2_1"},
                      WriteCase{"NumberToBooleanTag", "1_3", TagValue(1.0), 0, false, std::nullopt,
                                "Error writing tag: the value does not fit tag 1_3"},
                      WriteCase{"PointWithoutType", "2_7", TagValue(1.0), 0, false, std::nullopt,
                                "Error writing tag: 2_7 cannot take the value 1 (data type 0)"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Cp8050DriverTest, AWrittenTrueIsReportedAsTrueThenFalse) {
    ASSERT_TRUE(driver.startAsync());
    driver.onTagDefinitionsRegistered();
    ASSERT_TRUE(driver.writeAsync("1_3", TagValue(true), 0));
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].tagId, "1_3");
    EXPECT_TRUE(reported[0].value.getBool());
    EXPECT_FALSE(reported[0].timestamp.has_value());
    EXPECT_FALSE(reported[1].value.getBool());
    EXPECT_THAT(logger->verboseLines, ::testing::Contains("Writing 0x10 to topic bits"));
}

TEST_F(Cp8050DriverTest, EventsNotYetShownWhenTheLinkStopsAreShownByTheStop) {
    ASSERT_TRUE(driver.startAsync());
    driver.onTagDefinitionsRegistered();
    reported.clear();
    // No driver thread runs here: the events wait for it until the stop.
    ASSERT_TRUE(server.pushEvents({{3, 2, 0x10, 0, 1'700'000'000'123'456'789}, {3, 2, 0xC0000000u, 0, 5'000'000}}));
    EXPECT_TRUE(reported.empty());
    driver.stopAsync();
    ASSERT_EQ(reported.size(), 4u);
    EXPECT_EQ(reported[0].tagId, "1_3");
    EXPECT_TRUE(reported[0].value.getBool());
    EXPECT_EQ(reported[0].timestamp, 1'700'000'000'123);
    EXPECT_EQ(reported[1].tagId, "1_4");
    EXPECT_EQ(reported[1].value.getBoolArray(), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(reported[2].tagId, "1_3");
    EXPECT_FALSE(reported[2].value.getBool());
    EXPECT_EQ(reported[3].tagId, "1_4");
    EXPECT_EQ(reported[3].value.getBoolArray(), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(reported[3].timestamp, 5);
}

TEST_F(Cp8050DriverTest, EventsThatPileUpWhileTheDriverThreadIsHeldKeepTheNewestOfEachPoint) {
    ASSERT_TRUE(driver.startAsync());
    driver.onTagDefinitionsRegistered();
    reported.clear();
    // No driver thread runs here, as when it waits for a slow write: far
    // more events arrive than the hand-over may hold.
    std::vector<EdgeDataTestServer::Event> events;
    constexpr std::uint32_t count = 30000;
    for (std::uint32_t i = 0; i < count; ++i) events.push_back({3, 2, i % 2 == 0 ? 0x10u : 0u, 0, i + 1});
    events.push_back({3, 2, 0xC0000010u, 0, 7'000'000});
    ASSERT_TRUE(server.pushEvents(events));
    driver.stopAsync();
    // Two tags of the point; only what the bound keeps reaches them.
    EXPECT_LE(reported.size(), 2 * (Cp8050Driver::HAND_OVER_BYTES / sizeof(EdgeDataSample)));
    ASSERT_GE(reported.size(), 2u);
    auto const& bit = reported[reported.size() - 2];
    auto const& bits = reported.back();
    EXPECT_EQ(bit.tagId, "1_3");
    EXPECT_TRUE(bit.value.getBool());
    EXPECT_EQ(bits.tagId, "1_4");
    EXPECT_EQ(bits.value.getBoolArray(), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(bits.timestamp, 7);
}

TEST_F(Cp8050DriverTest, TheStopEndsAWriteThatWaitsForASilentServer) {
    driver.setTagUpdatedListener([](TagUpdatedMessage) {});
    driver.registerTagDefinitions({"2_1"});
    driver.start();
    driver.write("2_1", TagValue(1.0), 0);
    ASSERT_TRUE(server.waitForWrites(1, 10s));
    server.goSilent();
    driver.write("2_1", TagValue(2.0), 0);
    ASSERT_TRUE(Testing::eventually([&] { return logger->hasVerbose("Writing 0x2 to topic int"); }, 10s));

    auto const begin = std::chrono::steady_clock::now();
    driver.stop();
    // Not the link's time-out for the reply that never comes, and then the
    // disconnect's pause.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(edgedata::LINK_TIMEOUT_SECONDS));
}

TEST_F(Cp8050DriverTest, AWriteToAServerThatWentAwayFails) {
    ASSERT_TRUE(driver.startAsync());
    driver.onTagDefinitionsRegistered();
    server.stop();
    // The server's end is gone: the write fails instead of counting as done.
    EXPECT_FALSE(driver.writeAsync("2_1", TagValue(1.0), 0));
    EXPECT_THAT(logger->errors, ::testing::Contains("Error writing tag"));
}

TEST_F(Cp8050DriverTest, WithoutAServerTheStartFailsAtOnce) {
    server.stop();
    auto const begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.startAsync());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

}  // namespace
}  // namespace OstrelIot::DriverCp8050
