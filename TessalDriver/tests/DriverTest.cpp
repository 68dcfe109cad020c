/*
 * Checks the part of the driver base class that needs no thread, and the value type its reports
 * carry. The Driver tests build a PlainDriver on a recording logger, give it definitions, then
 * trigger a stop, a lost connection or a registration and look at the outcome. Reports pass
 * through the listener set in the constructor into `sent` on the calling thread, so a test can
 * read them right after the call, without waiting or locking. Definitions have to go in before the
 * registration, since a new list empties it.
 */
#include "ostrel/testing/DriverTestSupport.hpp"

#include "ostrel/driver/Driver.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot::DriverTesting;

namespace {

// The driver part without thread: what it reports, it reports at once.
class PlainDriver : public Driver {
public:
    explicit PlainDriver(std::shared_ptr<IDriverLogger> logger) : Driver(std::move(logger)) {
        // The listener captures `this`, so reports land in the list of the very object built here;
        // a test keeps that object in place for as long as it reports.
        setTagUpdatedListener([this](TagUpdatedMessage message) { sent.push_back(std::move(message)); });
    }
    std::string version() override { return "1"; }
    std::string name() override { return "plain"; }
    bool write(std::vector<DriverWrite>) override { return true; }

    using Driver::getRegisteredReadTagDefinitions;
    using Driver::getRegisteredTagDefinitions;

    // Returns a reference, not a copy, so that a test can compare the definition's address with
    // that of the list it passed in. An unknown id throws std::out_of_range.
    DriverTagDefinition const& definitionOf(std::string const& id) const { return tagDefinitions.at(id); }
    // Copies the ids in the order the registration holds them, so a comparison with a sorted list
    // checks the order as well as the content.
    std::vector<std::string> registered() const {
        return {registeredTagDefinitions.begin(), registeredTagDefinitions.end()};
    }
    bool isRegistered(std::string const& id) const { return registeredTagDefinitions.contains(id); }

    std::vector<TagUpdatedMessage> sent;
};

DriverTagDefinition definition(std::string id, TagType type, std::int32_t arraySize, IOType ioType = IOType::BiDir,
                               std::string connection = "") {
    DriverTagDefinition result;
    result.id = std::move(id);
    result.type = type;
    result.arraySize = arraySize;
    result.ioType = ioType;
    // The parameter is set only for a non-empty name; otherwise the definition has no Connection
    // key at all.
    if (!connection.empty()) result.parameters["Connection"] = connection;
    return result;
}

}  // namespace

TEST(DriverTagValue, KindsFollowTheConstructorAndCopiesShareThePayload) {
    EXPECT_TRUE(TagValue(std::vector<double>{4.5}).isNumber);
    // A vector of one element becomes a plain number: {4.5} reads back as 4.5. An empty vector
    // stays an array and keeps its element kind.
    EXPECT_EQ(TagValue(std::vector<double>{4.5}).getNumber(), 4.5);
    EXPECT_TRUE(TagValue(std::vector<bool>{true}).isBool);
    auto const empty = TagValue(std::vector<double>{});
    EXPECT_TRUE(empty.isNumberArray && empty.isArray);
    EXPECT_TRUE(empty.getNumberArray().empty());
    EXPECT_TRUE(TagValue("text").isString);
    EXPECT_FALSE(TagValue().hasKind());
    // A value is not converted to another kind: asking the number 1.0 for a bool throws instead of
    // giving true.
    EXPECT_THROW(TagValue(1.0).getBool(), std::logic_error);

    TagValue const large(std::vector<double>(100000, 1.5));
    TagValue const copy = large;
    EXPECT_TRUE(copy.sharesPayloadWith(large));
    // The same address shows that copying the value did not duplicate its 100,000 numbers.
    EXPECT_EQ(&copy.getNumberArray(), &large.getNumberArray());
}

TEST(Driver, PlaceholdersFollowTypeAndSizeAndStopReportsEveryTagOnce) {
    auto logger = std::make_shared<RecordingLogger>();
    PlainDriver driver(logger);
    // The ids go in unsorted, so that the ascending order of the reports cannot come from the
    // order of this list.
    driver.addTagDefinitions({definition("n3", TagType::Numeric, 3), definition("b1", TagType::Boolean, 1),
                              definition("s80", TagType::String, 80), definition("n0", TagType::Numeric, 0)});
    driver.stop();

    // Ascending ids: b1, n0 (nothing), n3 (three), s80 (one).
    ASSERT_EQ(driver.sent.size(), 5u);
    EXPECT_EQ(driver.sent[0].tagId, "b1");
    EXPECT_TRUE(driver.sent[0].value.isBool);
    EXPECT_FALSE(driver.sent[0].value.getBool());
    for (std::int32_t i = 0; i < 3; ++i) {
        // b1 takes sent[0], so the reports of n3 are sent[1] to sent[3], one per index.
        auto const& message = driver.sent[1 + i];
        EXPECT_EQ(message.tagId, "n3");
        EXPECT_EQ(message.index, i);
        // Each of the three messages holds the whole array of three zeros; only the index differs
        // between them.
        EXPECT_EQ(message.value.getNumberArray(), std::vector<double>(3, 0.0));
        EXPECT_EQ(message.state, TagState::COMMUNICATION_ERROR);
        EXPECT_FALSE(message.timestamp.has_value());
    }
    // A text tag's placeholder is the empty text, once, whatever its length.
    EXPECT_EQ(driver.sent[4].tagId, "s80");
    EXPECT_EQ(driver.sent[4].index, 0);
    EXPECT_TRUE(driver.sent[4].value.isString && driver.sent[4].value.getString().empty());

    driver.sent.clear();
    // The first stop has reported the tags already, so a second one adds nothing.
    driver.stop();
    EXPECT_TRUE(driver.sent.empty());
}

TEST(Driver, ALostConnectionReportsOnlyItsOwnTags) {
    auto logger = std::make_shared<RecordingLogger>();
    PlainDriver driver(logger);
    // The names differ only in case, and t3 has none: a loss of "A" must match exactly and touch
    // neither t2 nor t3.
    driver.addTagDefinitions({definition("t1", TagType::Numeric, 1, IOType::BiDir, "A"),
                              definition("t2", TagType::Numeric, 1, IOType::BiDir, "a"),
                              definition("t3", TagType::Numeric, 1)});
    driver.onConnectionLost("A");
    ASSERT_EQ(driver.sent.size(), 1u);
    EXPECT_EQ(driver.sent[0].tagId, "t1");
    EXPECT_EQ(logger->lines(), std::vector<std::string>{"error lost connection A"});
}

TEST(Driver, DefinitionsReplaceTheRegistrationAndReadListsLeaveOutOutputTags) {
    auto logger = std::make_shared<RecordingLogger>();
    PlainDriver driver(logger);
    auto first = definition("x", TagType::Numeric, 1, IOType::Input);
    // Differs from `first` only in its array size, 7 against 1, which tells below which of the two
    // was kept.
    auto later = definition("x", TagType::Numeric, 7, IOType::Input);
    driver.addTagDefinitions({first, definition("out", TagType::Numeric, 1, IOType::Output),
                              definition("bi", TagType::Numeric, 1, IOType::BiDir), later});
    driver.registerTagDefinitions({"x", "out", "bi", "x"});

    std::vector<std::string> ids;
    for (auto const& entry : driver.getRegisteredTagDefinitions()) ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"bi", "out", "x"}));
    ids.clear();
    for (auto const& entry : driver.getRegisteredReadTagDefinitions()) ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"bi", "x"}));
    // The ids come sorted, so x is the last entry.
    EXPECT_EQ(driver.getRegisteredTagDefinitions().back().arraySize, 1) << "the first of a repeated id counts";

    driver.addTagDefinitions({first});
    // x is defined in the new list too, yet its registration is gone: it has to be registered
    // again after every new list.
    EXPECT_TRUE(driver.getRegisteredTagDefinitions().empty());
    driver.registerTagDefinitions({"unknown"});
    // Registering an unknown id is accepted; the exception comes only when its definition is
    // looked up.
    EXPECT_THROW(driver.getRegisteredTagDefinitions(), std::out_of_range);
}

// The driver reads its definitions in the list it was given, not in a copy:
// with ten thousand tags a copy per driver costs megabytes, and nothing else
// would notice one. Its registration points at the definitions' ids too.
TEST(Driver, TheDefinitionsAreTheGivenListItselfAndTheRegistrationIsSortedAndWhole) {
    auto logger = std::make_shared<RecordingLogger>();
    PlainDriver driver(logger);
    // Kept in a variable because the checks below compare addresses inside it. The id b stands at
    // positions 0 and 2 with different array sizes.
    DriverTagDefinitionList const list{definition("b", TagType::Numeric, 1), definition("a", TagType::Boolean, 1),
                                       definition("b", TagType::Numeric, 5), definition("c", TagType::String, 9)};
    driver.addTagDefinitions(list);
    // Compares addresses, not contents: an equal copy of the definition would fail here.
    EXPECT_EQ(&driver.definitionOf("a"), &list.items()[1]);
    EXPECT_EQ(&driver.definitionOf("b"), &list.items()[0]) << "the first of a repeated id counts";
    EXPECT_EQ(&driver.definitionOf("c"), &list.items()[3]);
    EXPECT_THROW(driver.definitionOf("d"), std::out_of_range);

    // Unknown ids are kept as given; repeated ones collapse.
    driver.registerTagDefinitions({"c", "zz", "a", "c", "0"});
    EXPECT_EQ(driver.registered(), (std::vector<std::string>{"0", "a", "c", "zz"}));
    EXPECT_TRUE(driver.isRegistered("zz"));
    EXPECT_TRUE(driver.isRegistered("a"));
    // b has a definition but was not among the ids registered, so it does not count.
    EXPECT_FALSE(driver.isRegistered("b"));

    // A new list empties the registration and leaves the old list alone.
    driver.addTagDefinitions({definition("a", TagType::Numeric, 2)});
    EXPECT_TRUE(driver.registered().empty());
    EXPECT_EQ(driver.definitionOf("a").arraySize, 2);
    // The new a is Numeric; the old entry still being Boolean shows that the second list was not
    // written into the first.
    EXPECT_EQ(list.items()[1].type, TagType::Boolean);
}
