// Tag element values as device-twin messages.
#include "ConnectorTestSupport.hpp"
#include "MessageLayer.hpp"
#include "SerializeData.hpp"

#include "ostreliiotconnector_interface.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

using namespace OstrelIot;
using namespace OstrelIot::gRPCConnector;
using namespace OstrelIot::gRPCConnector::Testing;
namespace v1 = ostrel::iiot::v1;

namespace {

// Checks how tag values become device-twin protobuf messages: the quality, the field that holds
// the value, the property names, the grouping into a time series and the exact bytes of a request.
// The fixture tells a message layer which tag ids are arrays, and the serializer built on that
// layer takes its property names from it. The series helper plans a request from records, makes
// its bytes, decodes them in two steps and returns the message for a test to inspect. The plain
// tests need no fixture, as they call only static functions of the serializer.
class SerializeDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tags listed here get an index even on element 0, as in "Pump[0]"; "2_Level" and "2_S"
        // are left out, so their first element keeps the bare name.
        arrays.ids = {"2_T", "2_Pump"};
        layer.setTagInfo(arrays);
    }
    // Members are destroyed only after TearDown returns, so the loop stops while the layer and the
    // serializer that depend on it still exist.
    void TearDown() override { loop->stop(); }

    // The order of these members matters: the layer is built from the loop and the serializer from
    // the layer, and C++ initialises members in the order they are declared.
    std::shared_ptr<ServiceAsioHandler> loop = std::make_shared<ServiceAsioHandler>(ServiceName{"grpc-connector"});
    ArrayTags arrays;
    // The message layer names the properties, as in the service.
    MessageLayer layer{loop};
    SerializeData serializer{layer};
};

// The time series a request of the records carries. The request's bytes
// must be those protobuf's own serialiser gives for that series whole, as
// endpoints have always received it.
std::optional<v1::TimeSeriesMessage> series(SerializeData const& serializer, RecordLists const& records,
                                            std::string const& twinName = "tag-editor") {
    auto const plan = serializer.timeSeriesRequest(twinName, records);
    // No plan means the records held no element. Passing that on lets a caller tell "no series"
    // from an empty one.
    if (!plan) return std::nullopt;
    auto const request = plan->make();
    // The checks here are EXPECT, since a failed ASSERT returns without a value and would not
    // compile in a function that has a result.
    EXPECT_EQ(request.kind(), SerializedRequest::Kind::TimeSeries);
    // The plan states its size apart from making the bytes, so the two must agree exactly.
    EXPECT_EQ(request.bytes().size(), plan->size());
    v1::SendTimeSeriesMessageRequest decoded;
    EXPECT_TRUE(decoded.ParseFromString(request.bytes()));
    EXPECT_EQ(decoded.twinname(), twinName);
    // The series travels as serialised bytes inside a field of the request, hence a second parse.
    v1::TimeSeriesMessage message;
    EXPECT_TRUE(message.ParseFromString(decoded.timeseriesmessage()));
    v1::SendTimeSeriesMessageRequest whole;
    whole.set_twinname(twinName);
    // Bytes that merely parse are not enough: fields in another order, or a default value written
    // out, would decode to the same message yet differ from this reference.
    whole.set_timeseriesmessage(message.SerializeAsString());
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not megabytes of binary.
    EXPECT_TRUE(request.bytes() == whole.SerializeAsString()) << "a request of " << request.bytes().size() << " bytes";
    return message;
}

// Keeps the order of the message, so the tests also pin down how properties are sorted.
std::vector<std::string> names(v1::TimeSeriesMessage const& message) {
    std::vector<std::string> result;
    for (auto const& property : message.properties()) result.push_back(property.name());
    return result;
}

}  // namespace

TEST(SerializeData, QualityFollowsTheStateOfTheValue) {
    struct Case {
        int state;
        v1::Quality quality;
    };
    // Neither sign nor size decides the quality: -1 and -11 are uncertain while -2 and -12 are
    // bad, and of these states only 1 is good.
    for (auto const [state, quality] : std::vector<Case>{{1, v1::GOOD},
                                                         {0, v1::UNCERTAIN},
                                                         {-1, v1::UNCERTAIN},
                                                         {-11, v1::UNCERTAIN},
                                                         {2, v1::UNCERTAIN},
                                                         {3, v1::UNCERTAIN},
                                                         {-15, v1::UNKNOWN},
                                                         {-2, v1::BAD},
                                                         {-12, v1::BAD},
                                                         {-16, v1::BAD},
                                                         {-100, v1::BAD},
                                                         {4, v1::BAD},
                                                         {-999, v1::BAD}}) {
        EXPECT_EQ(SerializeData::tagQualityToQuality(static_cast<TagState>(state)), quality) << "state " << state;
    }
}

TEST(SerializeData, EachKindOfValueSetsItsOwnField) {
    struct Case {
        TagValue value;
        v1::Value::ValueCase field;
    };
    // An integer such as 7 goes out as a double; an empty value leaves the oneof unset.
    for (auto const& [value, field] : std::vector<Case>{{TagValue{"open"}, v1::Value::kStringValue},
                                                        {TagValue{2.5}, v1::Value::kDoubleValue},
                                                        {TagValue{7}, v1::Value::kDoubleValue},
                                                        {TagValue{true}, v1::Value::kBoolValue},
                                                        {TagValue{}, v1::Value::VALUE_NOT_SET}}) {
        auto const message = SerializeData::serializeSingleValue(element(0, value, 1'700'000'000'123));
        // Holds for the empty value too: the outer value is present with its timestamp, and only
        // the oneof inside it is unset.
        ASSERT_TRUE(message.value().has_value()) << value.toString();
        EXPECT_EQ(message.value().value().value_case(), field) << value.toString();
        // Elements carry milliseconds and messages microseconds, so the time is multiplied by
        // 1000.
        EXPECT_EQ(message.value().timestamp().microseconds(), 1'700'000'000'123'000u);
    }
    EXPECT_EQ(SerializeData::serializeSingleValue(element(0, "open", 0)).value().value().string_value(), "open");
    EXPECT_EQ(SerializeData::serializeSingleValue(element(0, 7, 0)).value().value().double_value(), 7.0);
    EXPECT_TRUE(SerializeData::serializeSingleValue(element(0, true, 0)).value().value().bool_value());
}

TEST_F(SerializeDataTest, TheBaseTimeIsThatOfTheAlphabeticallyFirstProperty) {
    std::int64_t const t1 = 1'700'000'001'000;
    std::int64_t const t2 = 1'700'000'002'000;
    // "b" comes first and has the earlier time, so neither the order of the records nor the
    // smallest time can pass for the rule.
    auto const message =
        series(serializer, {{update("2_b", "b", {element(0, 1.0, t1)}), update("2_a", "a", {element(0, 2.0, t2)})}});
    ASSERT_TRUE(message);
    EXPECT_EQ(message->base_timestamp().microseconds(), static_cast<std::uint64_t>(t2) * 1000);
    ASSERT_THAT(names(*message), ::testing::ElementsAre("a", "b"));
    // The value whose time is the base omits its own, and a reader must fall back on the base. "b"
    // carries its full time, one second before the base, not an offset from it.
    EXPECT_FALSE(message->properties(0).values(0).has_timestamp());
    ASSERT_TRUE(message->properties(1).values(0).has_timestamp());
    EXPECT_EQ(message->properties(1).values(0).timestamp().microseconds(), static_cast<std::uint64_t>(t1) * 1000);
    EXPECT_EQ(message->properties(1).values(0).quality(), v1::GOOD);
}

TEST_F(SerializeDataTest, RecordsSharingANameMakeOnePropertyAndArraysOnePerElement) {
    auto const message =
        series(serializer, {
                               {update("2_S", "Speed", {element(0, 1.0, 1000)}),
                                update("2_T", "T", {element(0, 5.0, 1000), element(1, 6.0, 1000)})},
                               {update("2_S", "Speed", {element(0, 2.0, 2000, TagState::JOB_ABORTED)})},
                           });
    ASSERT_TRUE(message);
    ASSERT_THAT(names(*message), ::testing::ElementsAre("Speed", "T[0]", "T[1]"));
    auto const& speed = message->properties(0);
    // One value comes from each record list, in the order of the lists.
    ASSERT_EQ(speed.values_size(), 2);
    EXPECT_EQ(speed.values(0).value().double_value(), 1.0);
    EXPECT_EQ(speed.values(1).value().double_value(), 2.0);
    EXPECT_EQ(speed.values(1).quality(), v1::UNCERTAIN);
    EXPECT_EQ(speed.values(1).timestamp().microseconds(), 2'000'000u);
    EXPECT_EQ(message->properties(2).values(0).value().double_value(), 6.0);
}

TEST_F(SerializeDataTest, RecordsWithoutAnyElementMakeNoSeries) {
    EXPECT_FALSE(serializer.timeSeriesRequest("tag-editor", {}));
    // A record with no elements counts the same as no records at all.
    EXPECT_FALSE(serializer.timeSeriesRequest("tag-editor", {{update("2_S", "Speed", {})}}));
}

TEST_F(SerializeDataTest, PropertyNamesCarryTheElementIndexOnlyForArrays) {
    struct Case {
        std::string id;
        std::uint32_t index;
        std::string name;
    };
    for (auto const& [id, index, name] : std::vector<Case>{
             {"2_Level", 0, "Level"}, {"2_Pump", 2, "Pump[2]"}, {"2_Pump", 0, "Pump[0]"}, {"2_T", 1, "T[1]"}}) {
        // Drops the "2_" prefix: "2_Pump" gives "Pump".
        auto const tagName = id.substr(2);
        EXPECT_EQ(layer.formatTagName(tagName, element(index, 1.0, 0), id), name);
    }
    // Without tag info any element but the first is taken for an array's.
    MessageLayer bare{loop};
    EXPECT_EQ(bare.formatTagName("Level", element(0, 1.0, 0), "2_Level"), "Level");
    EXPECT_EQ(bare.formatTagName("Level", element(3, 1.0, 0), "2_Level"), "Level[3]");
}

// A request is made in place, a field at a time; its bytes are those of the
// request built whole with its payload serialised apart, as it was built
// before, for every kind of value, texts whose lengths take several bytes
// on the wire, and an empty twin name (which proto3 leaves out).
TEST_F(SerializeDataTest, RequestsAreTheBytesOfTheRequestBuiltWhole) {
    struct Case {
        std::string what;
        std::string twinName;
        TagFieldValue element;
    };
    // A length on the wire takes one byte per 7 bits: 300,000 needs three bytes and 3,000,000,
    // being past 2,097,151, needs four.
    std::vector<Case> const cases{
        {"number", "tag-editor", element(0, 2.5, 1'700'000'000'123)},
        {"text", "line-3", element(0, "open", 0, TagState::JOB_ABORTED)},
        {"long text", "tag-editor", element(0, std::string(300'000, 'x'), 1'700'000'000'000)},
        {"text past 2 MiB", "tag-editor", element(0, std::string(3'000'000, 'y'), 1)},
        {"boolean", "tag-editor", element(0, true, 5, TagState::UNKNOWN_TAG)},
        {"no value", "tag-editor", element(0, TagValue{}, 0, TagState::DRIVER_BUSY)},
        {"no twin name", "", element(0, 7, 1000)},
    };
    for (auto const& [what, twinName, value] : cases) {
        // Names the case in failures raised inside the series helper as well.
        SCOPED_TRACE(what);
        v1::SendSingleValueMessageRequest whole;
        whole.set_twinname(twinName);
        whole.set_propertyname("Level");
        whole.set_propertymessage(SerializeData::serializeSingleValue(value).SerializeAsString());
        auto const plan = SerializeData::singleValueRequest(twinName, "Level", value);
        auto const request = plan.make();
        EXPECT_EQ(request.kind(), SerializedRequest::Kind::SingleValue);
        EXPECT_EQ(plan.size(), request.bytes().size());
        EXPECT_TRUE(request.bytes() == whole.SerializeAsString());

        // The same value in a series of two tags, one of them an array.
        auto const other = element(1, std::string(70'000, 'z'), 1'700'000'000'000);
        // The helper repeats the byte comparison for the series. "Level" sorts before "T[1]", so
        // the case's own value sets the base time; the long text shares its time with the other
        // element, the remaining cases do not.
        auto const message =
            series(serializer, {{update("2_L", "Level", {value}), update("2_T", "T", {other})}}, twinName);
        ASSERT_TRUE(message);
        EXPECT_THAT(names(*message), ::testing::ElementsAre("Level", "T[1]"));
    }
}
