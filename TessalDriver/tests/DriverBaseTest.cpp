/*
 * Tests the bridge between a driver and the rest of the program by standing at both of its ends.
 * Definitions go in through the store or tagDefinitionsUpdated. A test then sends a reading with
 * ScriptedDriver::report and looks at what RecordingBuffer collected, or calls writeTag and looks
 * at ScriptedDriver::writes. Results are checked right after the call, without waiting, because
 * the scripted driver has no thread. A tag has to be defined before a reading or a write of it has
 * an effect, and a later list with own tags replaces the earlier one.
 */
#include "ostrel/testing/DriverTestSupport.hpp"

#include "ostrel/core/DefinitionBounds.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/driver/CertificateReader.hpp"
#include "ostrel/driver/Driver.hpp"
#include "ostrel/driver/DriverBase.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace OstrelIot;
using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::TempHome;

namespace {

// A driver without thread that reports what the test tells it and records
// what the bridge hands it.
class ScriptedDriver : public Driver {
public:
    using Driver::Driver;
    std::string version() override { return "1"; }
    std::string name() override { return "scripted"; }
    bool write(std::vector<DriverWrite> order) override {
        // Kept in the order of arrival over all calls, so that a test can address the writes by
        // number. Returning true tells the bridge that the order was taken.
        for (auto& write : order) writes.push_back({write.tagId, write.value, write.index});
        return true;
    }
    void addTagDefinitions(DriverTagDefinitionList definitions) override {
        // Copied before the list is moved on to the base class; afterwards its content could not
        // be relied on. Each call replaces what the one before left here.
        received = definitions.items();
        Driver::addTagDefinitions(std::move(definitions));
    }
    bool hasImport() override { return true; }
    // The argument is ignored: the test sets the answer in advance through the member imported.
    std::vector<DriverTagDefinition> import(std::string const&) override { return imported; }

    void report(TagUpdatedMessage message) { notifyTagUpdatedListeners(message); }
    DriverParameters const& givenParameters() const { return parameters; }
    std::filesystem::path const& givenDirectory() const { return dataDirectory; }

    // The driver's types live in the global namespace and the bridge's in OstrelIot under the same
    // names. With the using directive above, a plain TagValue would be ambiguous, so the tests
    // write ::TagValue or OstrelIot::TagValue throughout.
    struct Write {
        std::string tagId;
        ::TagValue value;
        std::int32_t index;
    };
    std::vector<Write> writes;
    std::vector<DriverTagDefinition> received;
    std::vector<DriverTagDefinition> imported;
};

class RecordingBuffer : public IMessageBuffer {
public:
    // Updates stay in the order they were published, and the tests rely on back() being the
    // newest.
    void addMessage(TagUpdate update) override { updates.push_back(std::move(update)); }
    std::vector<TagUpdate> updates;
};

// Builds a tag whose values are scaled. The first pair is the range the tag shows, the second the
// range of the device: with 0, 10, 0, 200 a device value of 100 is shown as 5. The type is left at
// its default, which the refusal texts further down show to be Numeric.
TagDefinition numeric(std::string id, double minI, double maxI, double minE, double maxE,
                      std::string driver = "driver-modbus") {
    TagDefinition definition;
    definition.id = id;
    definition.name = "name of " + id;
    definition.driver = std::move(driver);
    definition.arraySize = 1;
    definition.ioType = OstrelIot::IOType::BiDir;
    definition.numericValue = TagDefinitionNumericValues{minI, maxI, minE, maxE, 0};
    return definition;
}

// Builds a tag without setting ranges, so its numbers pass unscaled in both directions. A text
// tag's length is not set here either; tests that need one fill in stringValue themselves.
TagDefinition plain(std::string id, OstrelIot::TagType type, std::uint32_t arraySize,
                    std::string driver = "driver-modbus") {
    TagDefinition definition;
    definition.id = id;
    definition.name = "name of " + id;
    definition.type = type;
    definition.arraySize = arraySize;
    definition.driver = std::move(driver);
    return definition;
}

// The timestamp has a fixed default, so readings differ only in what a test passes. The position
// is not set here; the test that needs one sets it on the finished message.
TagUpdatedMessage reading(std::string id, ::TagValue value, ::TagState state = ::TagState::OK, std::int32_t index = 0,
                          std::optional<std::int64_t> timestamp = std::int64_t{1000}) {
    return TagUpdatedMessage{std::move(id), std::move(value), index, state, timestamp, false};
}

// The bridge owns the driver and the buffer; the raw pointers beside it are valid only while it
// lives. Members are destroyed in reverse order, so the bridge, declared last, goes first, while
// the host, the log and the home folder still exist.
class DriverBaseTest : public ::testing::Test {
protected:
    DriverBaseTest() {
        // The store is already made by its member initializer when this body runs.
        host.load({store});
        auto ownedDriver = std::make_unique<ScriptedDriver>(std::make_shared<RecordingLogger>());
        auto ownedBuffer = std::make_unique<RecordingBuffer>();
        // Both addresses are taken before the owners are moved into the bridge, which leaves the
        // local pointers null.
        driver = ownedDriver.get();
        buffer = ownedBuffer.get();
        bridge = std::make_unique<DriverBase>(DriverName{"driver-modbus"}, ConfigurationMap{{"PollInterval", 300.0}},
                                              std::move(ownedDriver), std::move(ownedBuffer), host.broker,
                                              std::make_unique<DirectoryHelper>(), std::make_unique<FileHandling>(),
                                              std::make_unique<CertificateReader>("driver-modbus"));
    }

    // The element values of the last update.
    TagFieldValue lastElement() const { return buffer->updates.back().values.back(); }

    TempHome home;
    LogCapture log;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    ScriptedDriver* driver = nullptr;
    RecordingBuffer* buffer = nullptr;
    std::unique_ptr<DriverBase> bridge;
};

}  // namespace

TEST_F(DriverBaseTest, StartHandsTheDriverItsFolderParametersAndTheStoresDefinitions) {
    // One tag is the driver's own and one belongs to another driver; only the first may come
    // through. The store has its definitions before start, so the driver can get them without a
    // later update.
    store->publish(
        {plain("2_1", OstrelIot::TagType::Numeric, 1), plain("2_2", OstrelIot::TagType::Numeric, 1, "Merker")});
    bridge->start();
    EXPECT_EQ(bridge->getDataDirectory(), home.path() / ".local" / "ostrel-iot" / "driver-modbus");
    EXPECT_EQ(bridge->getTrustedServersDirectory(), bridge->getDataDirectory() / "trustedServers");
    EXPECT_EQ(driver->givenDirectory(), bridge->getDataDirectory());
    // The configuration holds the number 300.0, but the driver gets its parameters as texts, and
    // the text has no decimals.
    EXPECT_EQ(driver->givenParameters(), (DriverParameters{{"PollInterval", "300"}}));
    ASSERT_EQ(driver->received.size(), 1u);
    EXPECT_EQ(driver->received[0].id, "2_1");
    EXPECT_EQ(log.count("driver-modbus: Got new tag definitions"), 1u);
}

// The foreign tag stands last in the list and is dropped, so the received positions 0 to 2 match
// the order given here.
TEST_F(DriverBaseTest, DefinitionsKeepOnlyOwnTagsWithTheSizesDriversExpect) {
    auto text = plain("3_1", OstrelIot::TagType::String, 1);
    // The second number is the maximum length. It replaces the array size of 1 in what the driver
    // gets.
    text.stringValue = TagDefinitionStringValues{0, 40};
    auto scalar = plain("2_1", OstrelIot::TagType::Numeric, 0);
    auto array = plain("2_2", OstrelIot::TagType::Numeric, 5);
    bridge->tagDefinitionsUpdated({text, scalar, array, plain("2_9", OstrelIot::TagType::Numeric, 1, "driver-opcua")});

    ASSERT_EQ(driver->received.size(), 3u);
    EXPECT_EQ(driver->received[0].arraySize, 40);  // the text's maximum length
    EXPECT_EQ(driver->received[1].arraySize, 1);   // size 0 is a scalar
    EXPECT_EQ(driver->received[2].arraySize, 5);
    EXPECT_EQ(driver->received[2].type, ::TagType::Numeric);

    // An event without own tags changes nothing and says nothing.
    log.clear();
    bridge->tagDefinitionsUpdated({plain("2_9", OstrelIot::TagType::Numeric, 1, "driver-opcua")});
    // The driver's list is replaced on every call, so a call with an empty list would leave 0 here
    // and not 3.
    EXPECT_EQ(driver->received.size(), 3u);
    EXPECT_EQ(log.count("Got new tag definitions"), 0u);
}

// The tag editor creates and deletes driver tags with fresh ids for as long
// as the program runs: the bridge keeps records of the current tags only. A
// tag that left and comes back is published again with its first value.
TEST_F(DriverBaseTest, RecordsOfTagsThatLeftTheDefinitionsAreNotKept) {
    store->publish({plain("2_1", OstrelIot::TagType::Numeric, 1)});
    bridge->start();
    bridge->tagDefinitionsUpdated({plain("kept", OstrelIot::TagType::Numeric, 1)});
    // This first value is what the check after the rounds compares with; it is not reported again
    // in between.
    driver->report(reading("kept", ::TagValue(1.0)));
    for (int round = 0; round < 50; ++round) {
        std::vector<TagDefinition> definitions{plain("kept", OstrelIot::TagType::Numeric, 1)};
        for (int i = 0; i < 10; ++i) {
            // The ids never repeat: round 0 makes 2_0 to 2_9, round 49 makes 2_490 to 2_499.
            definitions.push_back(plain(fmt::format("2_{}", round * 10 + i), OstrelIot::TagType::Numeric, 4));
        }
        bridge->tagDefinitionsUpdated(definitions);
        // Reports the last tag of the round, so that a record holding a value, not only a
        // definition, has to be dropped when the next round's list arrives.
        driver->report(reading(definitions.back().id, ::TagValue(2.0)));
    }
    // The tag that stayed and the 10 of the last round. If nothing were dropped, it would be 501.
    EXPECT_EQ(bridge->tagsKept(), 11u);
    // A tag that stayed keeps its last value: the same again is no news.
    auto const published = buffer->updates.size();
    driver->report(reading("kept", ::TagValue(1.0)));
    EXPECT_EQ(buffer->updates.size(), published);

    // 2_9 showed 2.0 in the first round and left after it.
    bridge->tagDefinitionsUpdated({plain("2_9", OstrelIot::TagType::Numeric, 4)});
    EXPECT_EQ(bridge->tagsKept(), 1u);
    driver->report(reading("2_9", ::TagValue(2.0)));
    // A surviving record would still hold 2.0, take this report for unchanged and leave the count
    // as it was.
    EXPECT_EQ(buffer->updates.size(), published + 1);
}

TEST_F(DriverBaseTest, ReadValuesAreScaledIntoTheTagsRangeAndMarkedWhenOutside) {
    struct Case {
        TagDefinition definition;
        ::TagValue raw;
        ::TagState state;
        OstrelIot::TagValue expected;
        std::int32_t expectedState;
    };
    double const nan = std::nan("");
    // Has ranges like a scaled number but is a Boolean tag: a bool must come through as it is.
    auto boolean = numeric("b", 0, 10, 0, 200);
    boolean.type = OstrelIot::TagType::Boolean;
    std::vector<Case> const cases{
        {numeric("a1", 0, 10, 0, 200), ::TagValue(100.0), ::TagState::OK, 5.0, 1},
        {numeric("a2", 0, 10, 0, 200), ::TagValue(300.0), ::TagState::OK, 10.0, 3},
        {numeric("a3", 0, 10, 0, 200), ::TagValue(-5.0), ::TagState::OK, 0.0, 2},
        {numeric("a4", 0, 10, 0, 200), ::TagValue(300.0), ::TagState::COMMUNICATION_ERROR, 10.0, -2},
        {numeric("same", 0, 10, 0, 10), ::TagValue(11.0), ::TagState::OK, 10.0, 3},
        {numeric("same2", 0, 10, 0, 10), ::TagValue(7.0), ::TagState::OK, 7.0, 1},
        {numeric("unusable", 5, 5, 0, 10), ::TagValue(42.0), ::TagState::OK, 42.0, 1},
        // An empty range on either side is no range (designer files write
        // 0..0 for that): neither scaled nor limited nor marked.
        {numeric("designer-none", 0, 0, 0, 0), ::TagValue(37.5), ::TagState::OK, 37.5, 1},
        {numeric("designer-none2", 0, 0, 0, 0), ::TagValue(-4.0), ::TagState::OK, -4.0, 1},
        {numeric("empty-external", 0, 10, 3, 3), ::TagValue(300.0), ::TagState::OK, 300.0, 1},
        {numeric("empty-internal", 2, 2, 0, 200), ::TagValue(-5.0), ::TagState::OK, -5.0, 1},
        {boolean, ::TagValue(true), ::TagState::OK, true, 1},
        {numeric("bool-in-numeric", 0, 10, 0, 200), ::TagValue(true), ::TagState::OK, true, 1},
    };
    // All tags go in with one call, because a list per case would replace the one before.
    std::vector<TagDefinition> definitions;
    for (auto const& entry : cases) definitions.push_back(entry.definition);
    definitions.push_back(numeric("nan", 0, 10, 0, 200));
    bridge->tagDefinitionsUpdated(definitions);

    for (auto const& entry : cases) {
        driver->report(reading(entry.definition.id, entry.raw, entry.state));
        auto const element = lastElement();
        // Every id is reported here for the first time, so each report is published. If one were
        // not, the last update would still be that of the previous case, and this check would show
        // it.
        EXPECT_EQ(buffer->updates.back().id, entry.definition.id);
        EXPECT_EQ(element.value, entry.expected) << entry.definition.id;
        EXPECT_EQ(static_cast<std::int32_t>(element.state), entry.expectedState) << entry.definition.id;
    }
    // A NaN or an infinity is no reading: an error with the placeholder,
    // not held to the range's end.
    for (double const none : {nan, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        driver->report(reading("nan", ::TagValue(none)));
        EXPECT_EQ(lastElement().value, OstrelIot::TagValue(0.0)) << none;
        // The state is what tells the cases apart: a negative infinity held to the range would
        // also read 0.0, but with the state for a value below it.
        EXPECT_EQ(lastElement().state, OstrelIot::TagState::INTERNAL_ERROR) << none;
    }
}

// The way back: 5.0 is the middle of 0 to 10 and leaves as 100.0, the middle of 0 to 200. The
// value is limited as well, so 15.0 leaves as 200.0. A tag with an empty range on the shown side
// sends the value unchanged.
TEST_F(DriverBaseTest, WritesReachTheDriverInTheDeviceRange) {
    bridge->tagDefinitionsUpdated(
        {numeric("a", 0, 10, 0, 200), numeric("unusable", 5, 5, 0, 10), plain("text", OstrelIot::TagType::String, 1),
         plain("arr", OstrelIot::TagType::Numeric, 3), numeric("other", 0, 10, 0, 200, "driver-opcua"),
         numeric("designer-none", 0, 0, 0, 0)});
    bridge->writeTag("a", 5.0, 0);
    bridge->writeTag("a", 15.0, 0);
    bridge->writeTag("unusable", 7.0, 0);
    bridge->writeTag("text", "hello", 0);
    bridge->writeTag("arr", 4.0, 2);
    bridge->writeTag("other", 5.0, 0);
    bridge->writeTag("designer-none", 37.5, 0);
    // Seven calls but six writes: \"other\" belongs to another driver and is passed over without
    // an error. The numbers below therefore skip it, and \"designer-none\" is write 5.
    ASSERT_EQ(driver->writes.size(), 6u);
    EXPECT_EQ(driver->writes[0].value.getNumber(), 100.0);
    EXPECT_EQ(driver->writes[1].value.getNumber(), 200.0);  // limited to the device range
    EXPECT_EQ(driver->writes[2].value.getNumber(), 7.0);
    EXPECT_EQ(driver->writes[3].value.getString(), "hello");
    EXPECT_EQ(driver->writes[4].value.getNumber(), 4.0);
    EXPECT_EQ(driver->writes[4].index, 2);
    EXPECT_EQ(driver->writes[5].value.getNumber(), 37.5);  // no range: not limited to 0

    // No content: an error for an own tag, silence for others.
    EXPECT_THROW(
        {
            try {
                bridge->writeTag("a", OstrelIot::TagValue(), 0);
            } catch (std::logic_error const& e) {
                EXPECT_STREQ(e.what(), "Value is not of the given type");
                throw;
            }
        },
        std::logic_error);
    EXPECT_NO_THROW(bridge->writeTag("other", OstrelIot::TagValue(), 0));
    // An index the tag does not have would land on another element once cut
    // to the driver's 32 bits: refused.
    bridge->writeTag("arr", 1.0, (std::uint64_t{1} << 32) + 1);
    // The elements are 0 to 2, so 3 is the first index past the end.
    bridge->writeTag("arr", 1.0, 3);
    EXPECT_EQ(driver->writes.size(), 6u);
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"arr\" has 3 element(s), no element 3"), 1u);
}

// A range as wide as the doubles go (-1e308 to 1e308) has a span past
// them: scaled as ever it made every value infinite, 0 or NaN, and a write
// of NaN was answered as written and never sent.
TEST_F(DriverBaseTest, ASpanPastTheDoublesRangeScalesLikeAnyOther) {
    // The span of the two wide ranges is 2e308, more than a double can hold (about 1.8e308). In
    // \"ratio\" both spans fit, but their quotient, 1e308 / 1e-308, does not.
    bridge->tagDefinitionsUpdated({numeric("wide-external", 0, 1, -1e308, 1e308),
                                   numeric("wide-internal", -1e308, 1e308, 0, 1),
                                   numeric("ratio", 0, 1e308, 0, 1e-308)});
    // raw goes into the bridge and shown comes out. In the first loop raw is the device's value,
    // in the second it is the tag's.
    struct Case {
        char const* tag;
        double raw;
        double shown;
    };
    // Traced for 5e307: it lies 1.5e308 above the lower end of a span of 2e308, which is 0.75 of
    // the way. Neighbouring cases of a tag give different values, so that each one is published.
    for (auto const& c :
         {Case{"wide-external", 0.0, 0.5}, Case{"wide-external", -1e308, 0.0}, Case{"wide-external", 5e307, 0.75},
          Case{"wide-internal", 0.5, 0.0}, Case{"wide-internal", 1.0, 1e308}, Case{"ratio", 0.0, 0.0},
          Case{"ratio", 0.5e-308, 0.5e308}}) {
        driver->report(reading(c.tag, ::TagValue(c.raw)));
        // Compares with a tolerance of a few units in the last place, as the scaling may round.
        EXPECT_DOUBLE_EQ(lastElement().value.get<double>(), c.shown) << c.tag << " " << c.raw;
        EXPECT_EQ(lastElement().state, OstrelIot::TagState::OK) << c.tag << " " << c.raw;
    }
    for (auto const& c :
         {Case{"wide-external", 0.0, -1e308}, Case{"wide-external", 0.5, 0.0}, Case{"wide-external", 0.25, -5e307},
          Case{"wide-internal", 0.0, 0.5}, Case{"wide-internal", 1e308, 1.0}, Case{"ratio", 0.5e308, 0.5e-308}}) {
        // The writes of the earlier cases stay in the list. Without the check of the count, a
        // write that was dropped would leave the previous one at the back to be compared.
        auto const before = driver->writes.size();
        bridge->writeTag(c.tag, c.raw, 0);
        ASSERT_EQ(driver->writes.size(), before + 1) << c.tag << " " << c.raw;
        EXPECT_DOUBLE_EQ(driver->writes.back().value.getNumber(), c.shown) << c.tag << " " << c.raw;
    }
}

// The same conversion as the tag cache's: a front end's "5" or "7.5"
// reaches a device tag as a number, and is then scaled like one; a value
// without a plain meaning for the tag is refused with the tag cache's reason
// and never reaches the driver.
TEST_F(DriverBaseTest, WritesOfAnotherKindAreConvertedWhereTheMeaningIsPlain) {
    bridge->tagDefinitionsUpdated({numeric("a", 0, 10, 0, 200), plain("text", OstrelIot::TagType::String, 1),
                                   plain("flag", OstrelIot::TagType::Boolean, 2)});
    // Converted first and scaled after: \"5\" becomes 5.0 and leaves as 100.0, and \"7.5\" below
    // leaves as 150.0.
    bridge->writeTag("a", "5", 0);
    bridge->writeTag("text", 0.5, 0);
    bridge->writeTag("flag", "true", 1);
    // A number is accepted for a Boolean tag, here 0.0 as false. The opposite way, a bool for a
    // Numeric tag, is among the refusals below.
    bridge->writeTag("flag", 0.0, 0);
    bridge->writeTag("a", "7.5", 0);
    ASSERT_EQ(driver->writes.size(), 5u);
    EXPECT_EQ(driver->writes[0].value.getNumber(), 100.0);
    EXPECT_EQ(driver->writes[1].value.getString(), "0.5");
    EXPECT_TRUE(driver->writes[2].value.getBool());
    EXPECT_EQ(driver->writes[2].index, 1);
    EXPECT_FALSE(driver->writes[3].value.getBool());
    EXPECT_EQ(driver->writes[4].value.getNumber(), 150.0);

    bridge->writeTag("a", "fast", 0);
    bridge->writeTag("a", true, 0);
    bridge->writeTag("flag", "on", 0);
    bridge->writeTag("text", false, 0);
    // Still the five accepted writes: a refused one leaves nothing with the driver, only its line
    // in the log.
    EXPECT_EQ(driver->writes.size(), 5u);
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"a\" takes Numeric values, not \"fast\""), 1u)
        << log.dump();
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"a\" takes Numeric values, not true"), 1u);
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"flag\" takes Boolean values, not \"on\""), 1u);
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"text\" takes String values, not false"), 1u);
}

// Five reports give three updates: the first value, the change to the error and the change back.
// The repeat with a newer time is no change, and the unknown tag has no definition to publish
// under.
TEST_F(DriverBaseTest, OnlyChangedElementsArePublishedAndStampedOnArrival) {
    bridge->tagDefinitionsUpdated(
        {plain("n", OstrelIot::TagType::Numeric, 1), plain("arr", OstrelIot::TagType::Numeric, 3)});
    driver->report(reading("n", ::TagValue(1.0), ::TagState::OK, 0, 1000));
    driver->report(reading("n", ::TagValue(1.0), ::TagState::OK, 0, 2000));  // new time only
    driver->report(reading("n", ::TagValue(1.0), ::TagState::COMMUNICATION_ERROR));
    driver->report(reading("n", ::TagValue(1.0), ::TagState::OK));
    driver->report(reading("unknown", ::TagValue(1.0)));
    ASSERT_EQ(buffer->updates.size(), 3u);
    EXPECT_EQ(buffer->updates[0].values[0].timestamp.time_since_epoch().count(), 1000);
    EXPECT_EQ(buffer->updates[0].name, "name of n");
    EXPECT_FALSE(buffer->updates[0].sessionId.has_value());

    // No timestamp is given for the array, so the bridge has to stamp it; the stamp must lie
    // between these two readings of the clock.
    auto const before = std::chrono::system_clock::now();
    // The index 7 lies outside the tag but comes with a whole array, so it has no say: the
    // elements are published as 0, 1 and 2.
    driver->report(reading("arr", ::TagValue(std::vector<double>{1, 2, 3}), ::TagState::OK, 7, std::nullopt));
    auto const after = std::chrono::system_clock::now();
    // Refers to an entry of the vector, which the next report may move; it must not be used after
    // that.
    auto const& whole = buffer->updates.back();
    ASSERT_EQ(whole.values.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(whole.values[i].index, i);
    // The lower end is rounded down because a stamp in whole milliseconds may otherwise seem to
    // lie before a moment in the same millisecond.
    EXPECT_GE(whole.values[0].timestamp, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(whole.values[0].timestamp, after);

    // Only the middle element differs from {1, 2, 3}, so the update has one value, which carries
    // its own index.
    driver->report(reading("arr", ::TagValue(std::vector<double>{1, 5, 3})));
    ASSERT_EQ(buffer->updates.back().values.size(), 1u);
    EXPECT_EQ(buffer->updates.back().values[0].index, 1u);
    EXPECT_EQ(buffer->updates.back().values[0].value, OstrelIot::TagValue(5.0));
}

// A device's text reaches the tag cache within the tag's "maxLength"
// characters, or the most any tag may have where the tag sets none: a text
// of 10 MB for a tag of 32 characters once reached the screens and filled
// the cache's room of texts. The first cut of a tag is told, once.
TEST_F(DriverBaseTest, DeviceTextsAreCutToTheTagsLengthBeforeTheyArePublished) {
    // A length of 0 stands for a tag that sets none.
    auto text = [](std::string id, std::uint32_t maxLength) {
        auto definition = plain(std::move(id), OstrelIot::TagType::String, 1);
        definition.stringValue = TagDefinitionStringValues{0, maxLength};
        return definition;
    };
    bridge->tagDefinitionsUpdated({text("short", 32), text("free", 0)});
    // 40 characters of two bytes each make 80 bytes. The cut counts characters, so 32 of them, or
    // 64 bytes, remain; a cut at 32 bytes would keep only 16.
    std::string const umlauts = [] {
        std::string repeated;
        for (int i = 0; i < 40; ++i) repeated += "\xC3\xA4";
        return repeated;
    }();
    std::uint64_t const longest = DefinitionBounds::MAX_TEXT_LENGTH;
    struct Case {
        std::string what;
        std::string tag;
        std::string sent;
        std::string published;
    };
    // The order matters: the long text comes first because only the first cut of a tag is logged,
    // and the line checked below names its size. Later cuts of \"short\" must stay silent. Each
    // published text differs from the one before it for the same tag, so that none is held back as
    // unchanged.
    std::vector<Case> const cases{
        {"a text of 10 MB", "short", std::string(10'000'000, 'a'), std::string(32, 'a')},
        {"a text within the length", "short", "within", "within"},
        {"characters of two bytes", "short", umlauts, umlauts.substr(0, 64)},
        {"bytes that are no UTF-8, counted one a character", "short", std::string(40, '\xFF'),
         std::string(32, '\xFF')},
        {"a tag without a length", "free", std::string(longest + 10, 'f'), std::string(longest, 'f')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        driver->report(reading(c.tag, ::TagValue(c.sent)));
        ASSERT_FALSE(buffer->updates.empty());
        EXPECT_EQ(lastElement().value, OstrelIot::TagValue(c.published));
    }
    EXPECT_EQ(log.count("a text of 10000000 bytes from the device for tag \"short\" is cut to the tag's 32 "
                        "characters"),
              1u)
        << log.dump();
    // Matches the line of any cut of this tag, whatever its size, so the two later cuts would
    // raise the count.
    EXPECT_EQ(log.count("from the device for tag \"short\""), 1u) << "told once a tag";
    EXPECT_EQ(log.count("from the device for tag \"free\""), 1u) << log.dump();
}

TEST_F(DriverBaseTest, AMessagesPositionFindsItsTagOnlyWhenTheIdThereIsItsOwn) {
    // Positions in the list the driver was given: scaled 0, plain 1, twice 2
    // and 3 (the first definition of a repeated id counts).
    bridge->tagDefinitionsUpdated({numeric("scaled", 0, 10, 0, 200), plain("plain", OstrelIot::TagType::Numeric, 1),
                                   numeric("twice", 0, 10, 0, 200), plain("twice", OstrelIot::TagType::Numeric, 1)});
    // The raw values of one id differ from case to case, as a repeated value would not be
    // published. The scaled result also shows which definition was used: with 100, \"scaled\"
    // gives 5.0 and \"plain\" gives 100.0.
    struct Case {
        std::string id;
        std::uint32_t position;
        double raw;
        std::optional<double> published;
    };
    std::vector<Case> const cases{
        {"scaled", 0, 100, 5.0},
        {"plain", 0, 100, 100.0},  // a position from older definitions: the id decides
        {"plain", 1, 101, 101.0},
        {"scaled", 99, 80, 4.0},  // beyond the list
        {"scaled", TagUpdatedMessage::NO_POSITION, 60, 3.0},
        {"twice", 3, 100, 5.0},
        {"twice", 2, 120, 6.0},
        {"unknown", 1, 5, std::nullopt},
    };
    for (auto const& entry : cases) {
        auto message = reading(entry.id, ::TagValue(entry.raw));
        message.position = entry.position;
        auto const before = buffer->updates.size();
        driver->report(message);
        if (!entry.published) {
            // Position 1 is a valid one, that of \"plain\", but an id without a definition must
            // not be published under another tag's name.
            EXPECT_EQ(buffer->updates.size(), before) << entry.id;
            continue;
        }
        ASSERT_EQ(buffer->updates.size(), before + 1) << entry.id << " at " << entry.position;
        EXPECT_EQ(buffer->updates.back().id, entry.id);
        EXPECT_EQ(buffer->updates.back().name, "name of " + entry.id);
        EXPECT_EQ(lastElement().value, OstrelIot::TagValue(*entry.published)) << entry.id << " at " << entry.position;
    }
}

TEST_F(DriverBaseTest, AnErrorReportedForAnArrayTagMarksEveryElement) {
    bridge->tagDefinitionsUpdated({plain("arr", OstrelIot::TagType::Numeric, 3)});
    driver->report(reading("arr", ::TagValue(std::vector<double>{1, 2, 3})));
    // The error comes with an empty value and index 0, which for a single element would mark only
    // the first. All three had been reported as OK before, so the state changes for each of them.
    driver->report(reading("arr", ::TagValue(), ::TagState::COMMUNICATION_ERROR, 0));
    auto const& marked = buffer->updates.back();
    ASSERT_EQ(marked.values.size(), 3u);
    for (auto const& element : marked.values) EXPECT_EQ(element.state, OstrelIot::TagState::COMMUNICATION_ERROR);
}

TEST_F(DriverBaseTest, ImportedTagsBelongToTheDriverAndAreNotScaled) {
    DriverTagDefinition imported;
    imported.name = "Motor.Speed";
    imported.type = ::TagType::Numeric;
    imported.ioType = ::IOType::BiDir;
    // The driver names one range only. The bridge uses it for both sides, -100 to 100 on each, and
    // so a value keeps its size in either direction.
    imported.range = DriverTagDefinition::Range{-100, 100, 2};
    imported.defaultValue = ::TagValue(5.0);
    imported.parameters = {{"Path", "Motor.Speed"}};
    driver->imported = {imported};

    auto const definitions = bridge->import("10.0.0.1");
    ASSERT_EQ(definitions.size(), 1u);
    auto const& definition = definitions[0];
    // The driver gave no id and the bridge does not make one up, while the driver's name is filled
    // in by the bridge.
    EXPECT_EQ(definition.id, "");
    EXPECT_EQ(definition.driver, "driver-modbus");
    EXPECT_EQ(definition.name, "Motor.Speed");
    EXPECT_EQ(definition.defaultValue, OstrelIot::TagValue(5.0));
    EXPECT_EQ(definition.numericValue, (TagDefinitionNumericValues{-100, 100, -100, 100, 2}));
    EXPECT_EQ(definition.driverParameters.at("Path"), "Motor.Speed");
}

namespace {

using DriverBaseNaNTest = DriverBaseTest;

}  // namespace

// A device that reports NaN on every poll has not changed: its NaN is
// published once. A NaN written to a tag has no place in any range and no
// meaning to a device: refused with a line, scaled tag or not.
TEST_F(DriverBaseNaNTest, ANaNIsPublishedOnceAndNeverWritten) {
    // A scaled tag, an unscaled one and an array, as a NaN must be compared as equal to itself in
    // each. By its usual comparison a NaN differs from itself, and every poll would count as a
    // change.
    bridge->tagDefinitionsUpdated({numeric("a", 0, 10, 0, 200), plain("n", OstrelIot::TagType::Numeric, 1),
                                   plain("arr", OstrelIot::TagType::Numeric, 2)});
    double const nan = std::nan("");
    driver->report(reading("n", ::TagValue(nan)));
    driver->report(reading("n", ::TagValue(nan)));
    driver->report(reading("arr", ::TagValue(std::vector<double>{nan, 1})));
    driver->report(reading("arr", ::TagValue(std::vector<double>{nan, 1})));
    driver->report(reading("a", ::TagValue(nan)));
    driver->report(reading("a", ::TagValue(nan)));
    // Six reports, of which the second of each pair is dropped. Update 1 is the array, published
    // with both elements, the NaN and the 1.
    ASSERT_EQ(buffer->updates.size(), 3u);
    EXPECT_EQ(buffer->updates[1].values.size(), 2u);

    bridge->writeTag("a", nan, 0);
    bridge->writeTag("n", nan, 0);
    bridge->writeTag("n", std::numeric_limits<double>::infinity(), 0);
    bridge->writeTag("n", -std::numeric_limits<double>::infinity(), 0);
    // An ordinary number still goes through, so the refusals before it concern the values and not
    // the tag.
    bridge->writeTag("n", 3.0, 0);
    ASSERT_EQ(driver->writes.size(), 1u);
    EXPECT_EQ(driver->writes[0].value.getNumber(), 3.0);
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"a\" cannot be written with NaN"), 1u);
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"n\" cannot be written with NaN"), 1u);
    // Both infinities give the same text, whatever their sign, hence 2.
    EXPECT_EQ(log.count("driver-modbus: write refused: tag \"n\" cannot be written with an infinity"), 2u);
}
