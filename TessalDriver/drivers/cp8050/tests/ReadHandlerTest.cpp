// Data-point snapshots into tag updates, and the number conversions of both
// directions.
#include "EdgeDataValueConverter.hpp"
#include "ReadHandler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace OstrelIot::DriverCp8050 {
namespace {

// Offers data-point snapshots to a ReadHandler and checks the tag updates it reports, then checks
// the number converters on their own. The fixture's callback gathers the updates in a vector and
// this logger keeps the error texts, dropping the other levels. A test binds its tag definitions
// first, because a snapshot reaches tags only through the topic that equals its name. One
// parameterised test runs a table of single tags and snapshots; the others cover order, bad
// definitions and unknown types.
class RecordingLogger : public IDriverLogger {
public:
    void info(std::string const&) override {}
    void verbose(std::string const&) override {}
    void warning(std::string const&) override {}
    void error(std::string const& text) override { errors.push_back(text); }
    std::vector<std::string> errors;
};

// Kind and bit are passed as text because the handler parses them itself, which lets a test hand
// it "abc" or "x". Without a bit the "Bit Adresse" key is left out altogether, not set to an empty
// text.
DriverTagDefinition definition(std::string id, TagType type, std::string kind, std::string topic = "point",
                               std::int32_t arraySize = 1, std::optional<std::string> bit = std::nullopt) {
    DriverTagDefinition result;
    result.id = std::move(id);
    result.type = type;
    result.arraySize = arraySize;
    result.ioType = IOType::Input;
    result.parameters = {{"Topic", std::move(topic)}, {"Type", std::move(kind)}};
    if (bit) result.parameters["Bit Adresse"] = *bit;
    return result;
}

// The name "point" matches the default topic of definition(), which is what joins the two. The
// bits fill the whole 64-bit member, so a negative INT32 is cast to 32 bits first: -5 goes in as
// 0x00000000FFFFFFFB, with the upper half zero.
CppEdgeData snapshot(E_EDGE_DATA_TYPE type, std::uint64_t bits, std::uint32_t quality = 0, std::int64_t timestamp = 0) {
    CppEdgeData data;
    data.name = "point";
    data.handle = 1;
    data.type = type;
    data.quality = quality;
    data.value.uint64 = bits;
    data.timestamp = timestamp;
    return data;
}

// Copies the bit pattern, not the number: 2.5f gives 0x40200000, widened with zeros above.
std::uint64_t bitsOf(float number) {
    std::uint32_t bits;
    std::memcpy(&bits, &number, 4);
    return bits;
}
// The argument's type picks the overload, so 3.7f and 3.7 give different patterns, and the suffix
// must fit the data type under test.
std::uint64_t bitsOf(double number) {
    std::uint64_t bits;
    std::memcpy(&bits, &number, 8);
    return bits;
}

class ReadHandlerTest : public ::testing::Test {
protected:
    // Binding again replaces what was bound before; the test of the fixed order relies on this
    // when it binds the same tags four times.
    void bind(std::vector<DriverTagDefinition> const& list, std::vector<std::string_view> const& order = {}) {
        handler.registerTagDefinitions(DriverTagDefinitionIndex(DriverTagDefinitionList(list)), order);
    }
    // Clears the earlier messages first, so the result belongs to this snapshot alone. It relies
    // on the handler calling back before handleNewValue returns.
    std::vector<TagUpdatedMessage> offer(CppEdgeData const& data) {
        sent.clear();
        handler.handleNewValue(data);
        return sent;
    }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    std::vector<TagUpdatedMessage> sent;
    // Declared after the logger and the vector because members are built in that order: the
    // handler is given the logger, and its callback writes to the vector. The callback itself sets
    // the index to 0.
    ReadHandler handler{logger,
                        [this](ReportTarget const& target, TagValue value, std::int64_t timestamp, TagState state) {
                            sent.push_back(TagUpdatedMessage{target.tagId, std::move(value), 0, state, timestamp});
                        }};
};

struct Shown {
    char const* name;
    DriverTagDefinition tag;
    CppEdgeData data;
    // A TagValue without a kind means the update must come with an empty value.
    TagValue expected;
};

// GoogleTest finds this overload by the argument's namespace and prints the row's name on a
// failure instead of the bytes of the struct.
void PrintTo(Shown const& shown, std::ostream* out) { *out << shown.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in ::testing::Test a
// second time beside the fixture's own.
class ShownValueTest : public ReadHandlerTest, public ::testing::WithParamInterface<Shown> {};

TEST_P(ShownValueTest, EachKindShowsItsPartOfTheDataPoint) {
    auto const& shown = GetParam();
    bind({shown.tag});
    auto const messages = offer(shown.data);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].tagId, shown.tag.id);
    EXPECT_EQ(messages[0].state, TagState::OK);
    EXPECT_EQ(messages[0].index, 0);
    EXPECT_FALSE(messages[0].repeated);
    auto const& value = messages[0].value;
    // An assertion, so that no getter below runs on an empty value when a number or bits were
    // expected. Where both are empty, as for the String tag, no branch applies and the check ends
    // here.
    ASSERT_EQ(value.hasKind(), shown.expected.hasKind());
    if (shown.expected.isNumber) {
        ASSERT_TRUE(value.isNumber);
        EXPECT_EQ(value.getNumber(), shown.expected.getNumber());
    } else if (shown.expected.isBool) {
        ASSERT_TRUE(value.isBool);
        EXPECT_EQ(value.getBool(), shown.expected.getBool());
    } else if (shown.expected.isBoolArray) {
        ASSERT_TRUE(value.isBoolArray);
        EXPECT_EQ(value.getBoolArray(), shown.expected.getBoolArray());
    }
}

// Bits are counted from the lowest and only 32 exist: four from bit 30 of 0xC0000000 give true,
// true, then false for 32 and 33, and bit 40 is false even with all 64 set. A double is cut before
// its bits are taken: 5.9 becomes 5, binary 101, where rounding would give 6, binary 110. Quality
// 0x25 has bits 0, 2 and 5 set. Kind "4" shows 1 for zero and 2 for 9, kind "5" the low 32 bits,
// and both show 4 for quality 0x25, whatever the value.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ShownValueTest,
    ::testing::Values(
        Shown{"Int32", definition("n", TagType::Numeric, "1"),
              snapshot(E_EDGE_DATA_TYPE_INT32, static_cast<std::uint32_t>(-5)), TagValue(-5.0)},
        Shown{"Float", definition("n", TagType::Numeric, "1"), snapshot(E_EDGE_DATA_TYPE_FLOAT, bitsOf(2.5f)),
              TagValue(2.5)},
        Shown{"Int64", definition("n", TagType::Numeric, "1"),
              snapshot(E_EDGE_DATA_TYPE_INT64, static_cast<std::uint64_t>(-7'000'000'000LL)),
              TagValue(-7'000'000'000.0)},
        Shown{"Uint64", definition("n", TagType::Numeric, "1"), snapshot(E_EDGE_DATA_TYPE_UINT64, 1ull << 40),
              TagValue(static_cast<double>(1ull << 40))},
        Shown{"NumericArrayGetsOneNumber", definition("n", TagType::Numeric, "1", "point", 4),
              snapshot(E_EDGE_DATA_TYPE_UINT32, 9), TagValue(9.0)},
        Shown{"BitSet", definition("b", TagType::Boolean, "1", "point", 1, "3"), snapshot(E_EDGE_DATA_TYPE_UINT32, 8),
              TagValue(true)},
        Shown{"BitClear", definition("b", TagType::Boolean, "1", "point", 1, "3"), snapshot(E_EDGE_DATA_TYPE_UINT32, 7),
              TagValue(false)},
        Shown{"BitBeyond32", definition("b", TagType::Boolean, "1", "point", 1, "40"),
              snapshot(E_EDGE_DATA_TYPE_UINT64, ~0ull), TagValue(false)},
        Shown{"BitRunPastBit31", definition("b", TagType::Boolean, "1", "point", 4, "30"),
              snapshot(E_EDGE_DATA_TYPE_UINT32, 0xC0000000u), TagValue(std::vector<bool>{true, true, false, false})},
        Shown{"BitsOfTruncatedDouble", definition("b", TagType::Boolean, "1", "point", 3, "0"),
              snapshot(E_EDGE_DATA_TYPE_DOUBLE, bitsOf(5.9)), TagValue(std::vector<bool>{true, false, true})},
        Shown{"StringGetsNothing", definition("s", TagType::String, "1"), snapshot(E_EDGE_DATA_TYPE_UINT32, 9),
              TagValue()},
        Shown{"Timestamp", definition("t", TagType::Numeric, "3"),
              snapshot(E_EDGE_DATA_TYPE_UINT32, 0, 0, 1'700'000'000'123'456'789), TagValue(1'700'000'000'123.0)},
        Shown{"QualityBits", definition("q", TagType::Boolean, "2", "point", 8, "0"),
              snapshot(E_EDGE_DATA_TYPE_UINT32, 0, 0x25),
              TagValue(std::vector<bool>{true, false, true, false, false, true, false, false})},
        Shown{"QualityBitZero", definition("q", TagType::Boolean, "2", "point", 1, "0"),
              snapshot(E_EDGE_DATA_TYPE_UINT32, 0, 0x25), TagValue(true)},
        Shown{"SingleStateBadQuality", definition("s", TagType::Numeric, "4"),
              snapshot(E_EDGE_DATA_TYPE_UINT32, 9, 0x25), TagValue(4.0)},
        Shown{"SingleStateOff", definition("s", TagType::Numeric, "4"), snapshot(E_EDGE_DATA_TYPE_UINT32, 0),
              TagValue(1.0)},
        Shown{"SingleStateOn", definition("s", TagType::Numeric, "4"), snapshot(E_EDGE_DATA_TYPE_UINT32, 9),
              TagValue(2.0)},
        Shown{"DoubleStateBadQuality", definition("d", TagType::Numeric, "5"),
              snapshot(E_EDGE_DATA_TYPE_UINT32, 9, 0x25), TagValue(4.0)},
        Shown{"DoubleStateLowWord", definition("d", TagType::Numeric, "5"),
              snapshot(E_EDGE_DATA_TYPE_UINT64, (5ull << 32) | 9), TagValue(9.0)}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ReadHandlerTest, TagsOfOneTopicGetOneMessageEachValuesFirstAndStampedInMilliseconds) {
    bind({definition("a", TagType::Numeric, "1"), definition("b", TagType::Numeric, "1"),
          definition("c", TagType::Numeric, "3"), definition("other", TagType::Numeric, "1", "elsewhere")});
    auto const messages = offer(snapshot(E_EDGE_DATA_TYPE_UINT32, 3, 0, 1'700'000'000'123'456'789));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].tagId, "a");
    EXPECT_EQ(messages[1].tagId, "b");
    EXPECT_EQ(messages[2].tagId, "c");
    // Nanoseconds are cut to milliseconds, so the trailing 456'789 is dropped. Value tags carry
    // this stamp too, not only the tag of kind "3".
    for (auto const& message : messages) EXPECT_EQ(message.timestamp, 1'700'000'000'123);
    // The point's quality never changes the tags' state.
    for (auto const& message : offer(snapshot(E_EDGE_DATA_TYPE_UINT32, 3, 0x3F, 0))) {
        EXPECT_EQ(message.state, TagState::OK);
    }
    // A snapshot whose name no tag has as its topic produces no message at all.
    auto unbound = snapshot(E_EDGE_DATA_TYPE_UINT32, 3);
    unbound.name = "nobody";
    EXPECT_TRUE(offer(unbound).empty());
}

// Within a topic the kinds report as 1, 3, 2, 5, 4, and tags of one kind in the order they were
// defined. The definitions here are listed almost the other way round, so the result can't come
// from the list order alone: e and f lead although they stand fifth and sixth.
TEST_F(ReadHandlerTest, EveryKindOfATopicReportsInOneFixedOrderWhateverTheOrderOfTopicsGiven) {
    std::vector<DriverTagDefinition> const tags{
        definition("a", TagType::Numeric, "4"),
        definition("b", TagType::Numeric, "5"),
        definition("c", TagType::Boolean, "2", "point", 1, "0"),
        definition("d", TagType::Numeric, "3"),
        definition("e", TagType::Numeric, "1"),
        definition("f", TagType::Numeric, "1"),
        definition("g", TagType::Numeric, "3"),
        definition("x", TagType::Numeric, "1", "elsewhere"),
    };
    auto const ids = [](std::vector<TagUpdatedMessage> const& messages) {
        std::vector<std::string> result;
        for (auto const& message : messages) result.push_back(message.tagId);
        return result;
    };
    auto other = snapshot(E_EDGE_DATA_TYPE_UINT32, 3);
    other.name = "elsewhere";
    // The cases are no order, both topics swapped, one with a topic that has no tags, and one
    // naming only such a topic. Topics left out of the order must still be bound. The four lengths
    // differ (0, 2, 3, 1), so the trace below tells the cases apart.
    for (std::vector<std::string_view> const& order :
         {std::vector<std::string_view>{}, {"elsewhere", "point"}, {"point", "elsewhere", "absent"}, {"absent"}}) {
        SCOPED_TRACE(order.size());
        bind(tags, order);
        EXPECT_THAT(ids(offer(snapshot(E_EDGE_DATA_TYPE_UINT32, 3))),
                    ::testing::ElementsAre("e", "f", "d", "g", "c", "b", "a"));
        EXPECT_THAT(ids(offer(other)), ::testing::ElementsAre("x"));
        // Stays at seven on every pass: registering again must not add to the bindings of the pass
        // before.
        EXPECT_EQ(handler.bindingsOf("point").size(), 7u);
        // Naming a topic in the order creates no bindings for it.
        EXPECT_TRUE(handler.bindingsOf("absent").empty());
    }
}

// Each definition fails or passes by itself, so one bad entry must not keep "good" from being
// bound. A kind that is no number, a negative one, a missing or unreadable bit on a Boolean tag
// and a missing topic are errors; kind "7" parses well but matches nothing and is passed over.
TEST_F(ReadHandlerTest, BadDefinitionsAreLoggedAndSkippedAndUnknownKindsIgnoredSilently) {
    auto noTopic = definition("noTopic", TagType::Numeric, "1");
    noTopic.parameters.erase("Topic");
    bind({definition("abc", TagType::Numeric, "abc"), definition("negative", TagType::Numeric, "-1"),
          definition("noBit", TagType::Boolean, "1"), definition("badBit", TagType::Boolean, "1", "point", 1, "x"),
          noTopic, definition("seven", TagType::Numeric, "7"), definition("good", TagType::Numeric, "1")});
    // The matcher wants exactly these five texts in any order, so an error for "seven" would fail
    // here as well.
    EXPECT_THAT(logger->errors, ::testing::UnorderedElementsAre(
                                    "Error registering tag definition abc", "Error registering tag definition negative",
                                    "Error registering tag definition noBit", "Error registering tag definition badBit",
                                    "Error registering tag definition noTopic"));
    auto const messages = offer(snapshot(E_EDGE_DATA_TYPE_UINT32, 3));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].tagId, "good");
}

// The state tells this case from a String tag on a point of known type, which also gets an empty
// value but keeps the state OK.
TEST_F(ReadHandlerTest, APointWithoutAKnownTypeMarksItsValueTagsInsteadOfShowingNothingAsGood) {
    bind({definition("n", TagType::Numeric, "1"), definition("b", TagType::Boolean, "1", "point", 1, "0")});
    for (auto const& message : offer(snapshot(E_EDGE_DATA_TYPE_NONE, 1))) {
        EXPECT_EQ(message.state, TagState::VALUE_IS_NOT_A_NUMBER) << message.tagId;
        EXPECT_FALSE(message.value.hasKind());
    }
}

TEST(EdgeDataValueConverterTest, NumbersBecomeValuesOfTheTargetTypeRoundedAndHeldToItsRange) {
    struct Case {
        std::uint32_t type;
        double number;
        std::uint64_t bits;
    };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // Halves go away from zero, so -2.5 gives -3. Numbers out of range stop at the nearest limit
    // instead of wrapping: 4294967297 would wrap to 1 as a UINT32 but gives 0xFFFFFFFF. The powers
    // 2^63 and 2^64 lie one above the largest INT64 and UINT64, which a double can't hold exactly,
    // so they test the limit itself; 2^63 is still a plain value for UINT64. A FLOAT stops at its
    // largest finite number and doesn't become infinite.
    for (auto const& c : {
             // A fraction rounded to the nearest whole number, never cut.
             Case{1, 3.7, 4},
             Case{1, 3.4, 3},
             Case{1, -3.7, static_cast<std::uint32_t>(-4)},
             Case{1, 1e12, 0x7FFFFFFF},
             Case{1, -1e12, 0x80000000},
             Case{2, 4294967295.9, 0xFFFFFFFF},
             Case{2, 4294967294.6, 0xFFFFFFFF},
             Case{2, 5e9, 0xFFFFFFFF},
             Case{2, -1, 0},
             Case{3, -2.5, static_cast<std::uint64_t>(-3LL)},
             Case{3, 1e30, 0x7FFFFFFFFFFFFFFF},
             Case{4, 1e30, ~0ull},
             Case{5, 3.7, bitsOf(3.7f)},
             Case{6, 3.7, bitsOf(3.7)},
             Case{1, 2147483647, 0x7FFFFFFF},
             Case{1, 2147483648.0, 0x7FFFFFFF},
             Case{1, -2147483649.0, 0x80000000},
             Case{1, -0.0, 0},
             Case{1, 2.9, 3},
             Case{1, std::numeric_limits<double>::infinity(), 0x7FFFFFFF},
             Case{2, 4294967297.0, 0xFFFFFFFF},
             Case{3, 9223372036854775808.0, 0x7FFFFFFFFFFFFFFF},
             Case{4, 18446744073709551616.0, ~0ull},
             Case{4, 9223372036854775808.0, 1ull << 63},
             Case{4, -1, 0},
             Case{5, 1e300, bitsOf(std::numeric_limits<float>::max())},
             Case{5, -1e300, bitsOf(-std::numeric_limits<float>::max())},
         }) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.number));
        auto const convert = EdgeDataValueConverter::toEdgeDataValueConverter(c.type);
        // The converter is a pointer chosen by type and may be null, so it is checked before the
        // call.
        ASSERT_NE(convert, nullptr);
        auto const value = convert(c.number);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->uint64, c.bits);
    }
    // NaN has no nearest whole number and no limit to stop at, so the integer types return no
    // value and the caller has to check for one.
    for (std::uint32_t type : {1u, 2u, 3u, 4u}) {
        EXPECT_FALSE(EdgeDataValueConverter::toEdgeDataValueConverter(type)(nan).has_value()) << type;
    }
    // The types on either side of 1 to 6 have no converter in either direction, which shows as a
    // null pointer and not as an empty result.
    for (std::uint32_t type : {0u, 7u}) {
        EXPECT_EQ(EdgeDataValueConverter::toEdgeDataValueConverter(type), nullptr);
        EXPECT_EQ(EdgeDataValueConverter::fromEdgeDataValueConverter<double>(type), nullptr);
        EXPECT_EQ(EdgeDataValueConverter::fromEdgeDataValueConverter<std::bitset<32u>>(type), nullptr);
    }
    // Reading bits cuts toward zero, while writing rounds: -1.5 becomes -1, whose 32 bits are all
    // set, where rounding to -2 would leave bit 0 clear. The negative number has to pass through a
    // signed integer, as C++ leaves a direct conversion to an unsigned type undefined.
    T_EDGE_DATA_VALUE negative{};
    negative.float64 = -1.5;
    EXPECT_EQ(EdgeDataValueConverter::fromEdgeDataValueConverter<std::bitset<32u>>(6)(negative).to_ulong(),
              0xFFFFFFFFul);
}

}  // namespace
}  // namespace OstrelIot::DriverCp8050
