/*
 * Checks the conversion of tag definitions to the JSON of the runtime file and back. Most tests
 * start from one of two builders, the smallest object that can be read or a definition with most
 * fields set, change one member and look at the result or the exception. Together they fix which
 * members are required, which values fall back to a default and which are refused.
 */
#include "ostrel/core/TagDefinitionConverter.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace OstrelIot;
using nlohmann::json;

namespace {

// Holds just the six required members; removing any one of them makes reading fail, so a test can
// add or replace a single member and know that it caused the outcome.
json minimal() {
    return {{"name", "Level"},   {"arraySize", 1},      {"type", "Numeric"},
            {"ioType", "Input"}, {"defaultValue", 0.0}, {"driver", "Merker"}};
}

// Leaves clients and stringValue alone. The numeric values appear in the written form as
// maxInternal 100, maxExternal 10000 and decimalCount 1.
TagDefinition full() {
    TagDefinition d;
    d.id = "2_17";
    d.name = "Level";
    d.designerTagId = 1017;
    d.arraySize = 4;
    d.type = TagType::Numeric;
    d.ioType = IOType::BiDir;
    d.defaultValue = 12.5;
    d.additionalDriverValue = "extra";
    d.local = true;
    d.driver = "driver-modbus";
    d.driverParameters = {{"Address", "4"}, {"Connection", "Plant"}};
    d.numericValue = TagDefinitionNumericValues{0, 100, 0, 10000, 1};
    d.publishType = PublishType::Interval;
    d.publishInterval = 60000;
    return d;
}

}  // namespace

TEST(TagDefinitionConverter, RoundTripKeepsEveryFieldButClients) {
    auto d = full();
    // The clients are not written. Emptying them first shows that Cloud in the result comes from
    // reading, not from the definition that was written.
    d.clients.clear();
    auto const back = TagDefinitionConverter::fromJson(TagDefinitionConverter::toJson(d));
    EXPECT_EQ(back.clients, std::set<ClientType>{ClientType::Cloud});
    // Taking over the one field that differs lets the comparison below cover the others.
    d.clients = back.clients;
    EXPECT_EQ(back, d);

    TagDefinition text;
    text.id = "3_1";
    text.type = TagType::String;
    text.defaultValue = "Filler";
    text.stringValue = TagDefinitionStringValues{2, 40};
    EXPECT_EQ(TagDefinitionConverter::fromJson(TagDefinitionConverter::toJson(text)), text);
}

TEST(TagDefinitionConverter, WritesTheRuntimeForm) {
    auto const json = TagDefinitionConverter::toJson(full());
    // The library's default object type sorts its keys, so the whole text can be compared. The
    // limits are written as doubles, hence 100.0 and 0.0, and the driver loses its prefix.
    EXPECT_EQ(json.dump(), R"({"additionalDriverValue":"extra","arraySize":4,"defaultValue":12.5,"designerTagId":1017,)"
                           R"("driver":"modbus","driverParameters":{"Address":"4","Connection":"Plant"},"id":"2_17",)"
                           R"("ioType":"BiDir","local":true,"name":"Level","numericValue":{"decimalCount":1,)"
                           R"("maxExternal":10000.0,"maxInternal":100.0,"minExternal":0.0,"minInternal":0.0},)"
                           R"("publishInterval":60000,"publishType":"Interval","type":"Numeric"})");
    TagDefinition plain;
    // Value groups that are not set are left out rather than written as null, which reading would
    // refuse.
    auto const plainJson = TagDefinitionConverter::toJson(plain);
    EXPECT_FALSE(plainJson.contains("numericValue"));
    EXPECT_FALSE(plainJson.contains("stringValue"));
    EXPECT_EQ(plainJson["driverParameters"], json::object());
    EXPECT_EQ(plainJson["defaultValue"].dump(), "0.0");
}

TEST(TagDefinitionConverter, DriverPrefixRuleBothWays) {
    struct Case {
        char const* stored;
        char const* written;
    };
    // Writing cuts the prefix driver- and reading puts it back; Merker passes unchanged in both
    // directions.
    for (auto const& c : {Case{"driver-modbus", "modbus"}, Case{"Merker", "Merker"}, Case{"driver-opcua", "opcua"}}) {
        TagDefinition d;
        d.driver = c.stored;
        auto const json = TagDefinitionConverter::toJson(d);
        EXPECT_EQ(json["driver"], c.written);
        EXPECT_EQ(TagDefinitionConverter::fromJson(json).driver, c.stored);
    }
    // Reading does not look for a prefix that is already there, so a file must hold the short
    // name; the long one ends up with the prefix twice.
    auto j = minimal();
    j["driver"] = "driver-modbus";
    EXPECT_EQ(TagDefinitionConverter::fromJson(j).driver, "driver-driver-modbus");
}

TEST(TagDefinitionConverter, MinimalObjectFillsDefaultsAndFollowsTheFirstRowRule) {
    auto j = minimal();
    // The text Decimal is not refused but read as Numeric, while a type that is not a string
    // throws.
    j["type"] = "Decimal";
    j["defaultValue"] = nullptr;
    auto const d = TagDefinitionConverter::fromJson(j);
    EXPECT_EQ(d.type, TagType::Numeric);
    EXPECT_EQ(d.ioType, IOType::Input);
    EXPECT_FALSE(d.defaultValue.hasValue);
    EXPECT_EQ(d.designerTagId, -1);
    EXPECT_EQ(d.clients, std::set<ClientType>{ClientType::Cloud});
    EXPECT_EQ(d.driver, "Merker");
    EXPECT_FALSE(d.numericValue);
}

// Numbers become doubles, so the integer 3 equals TagValue(3.0). Arrays and objects have no
// counterpart and leave the default value empty instead of failing.
TEST(TagDefinitionConverter, DefaultValueKinds) {
    auto j = minimal();
    for (auto const& [value, expected] : std::vector<std::pair<json, TagValue>>{{json("a"), TagValue("a")},
                                                                                {json(3), TagValue(3.0)},
                                                                                {json(true), TagValue(true)},
                                                                                {json::array({1}), TagValue()},
                                                                                {json::object(), TagValue()}}) {
        j["defaultValue"] = value;
        auto const d = TagDefinitionConverter::fromJson(j);
        EXPECT_EQ(d.defaultValue.hasValue, expected.hasValue) << value;
        EXPECT_EQ(d.defaultValue, expected) << value;
    }
}

TEST(TagDefinitionConverter, PublishTypeOutsideTheTableReadsAsNone) {
    auto j = minimal();
    // Unlike the type member, publishType accepts any of these kinds: a number or null gives None
    // just like an unknown text. The match depends on case, so change is not Change.
    for (auto const& value : {json("Hourly"), json(2), json(nullptr), json("change")}) {
        j["publishType"] = value;
        EXPECT_EQ(TagDefinitionConverter::fromJson(j).publishType, PublishType::None) << value;
    }
    j["publishType"] = "Change";
    EXPECT_EQ(TagDefinitionConverter::fromJson(j).publishType, PublishType::Change);
}

TEST(TagDefinitionConverter, MissingOrMistypedMembersAreJsonErrors) {
    // A missing key raises out_of_range, the more specific exception; wrong kinds below are only
    // held to the common base json::exception.
    for (auto const* key : {"name", "arraySize", "type", "ioType", "defaultValue", "driver"}) {
        auto j = minimal();
        j.erase(key);
        EXPECT_THROW(TagDefinitionConverter::fromJson(j), json::out_of_range) << key;
    }
    struct Case {
        char const* key;
        json value;
    };
    // Optional members may be absent, but once present they need the right kind: null does not
    // stand for absent, and numbers in quotes are not converted.
    for (auto const& c : {
             Case{"publishInterval", "60"},
             Case{"id", nullptr},
             Case{"local", "yes"},
             Case{"type", 2},
             Case{"arraySize", "1"},
             Case{"driverParameters", json::array({"a"})},
             Case{"driverParameters", json{{"Address", 4}}},
             Case{"numericValue", nullptr},
             Case{"stringValue", json{{"minLength", "1"}, {"maxLength", 4}}},
         }) {
        auto j = minimal();
        j[c.key] = c.value;
        EXPECT_THROW(TagDefinitionConverter::fromJson(j), json::exception) << c.key << " " << c.value;
    }
    // A value group is taken whole or not at all: here maxLength is missing, further down
    // decimalCount.
    auto j = minimal();
    j["stringValue"] = {{"minLength", 1}};
    EXPECT_THROW(TagDefinitionConverter::fromJson(j), json::out_of_range);
    j = minimal();
    j["numericValue"] = {{"minInternal", 0}, {"maxInternal", 1}, {"minExternal", 0}, {"maxExternal", 1}};
    EXPECT_THROW(TagDefinitionConverter::fromJson(j), json::out_of_range);
    EXPECT_THROW(TagDefinitionConverter::fromJson(json::array()), json::exception);
    EXPECT_THROW(TagDefinitionConverter::fromJson(json("tag")), json::exception);
}

// A whole number written as a double is taken; a fraction is refused
// rather than cut to another size.
TEST(TagDefinitionConverter, IntegerMembersTakeWholeNumbersOnly) {
    auto j = minimal();
    j["arraySize"] = 3.0;
    EXPECT_EQ(TagDefinitionConverter::fromJson(j).arraySize, 3u);
    j["arraySize"] = 3.7;
    EXPECT_THROW(TagDefinitionConverter::fromJson(j), json::out_of_range);
}

// The runtime file writes the count unsigned, as its form names it; every
// count a definition can hold reads back as itself, the written pattern of a
// negative one too, so the next start never refuses the file.
TEST(TagDefinitionConverter, EveryDecimalCountReadsBackAsWritten) {
    // A negative count is written as its value plus 2 to the power of 32: -1 becomes 4294967295,
    // -2 becomes 4294967294 and the minimum becomes 2147483648. Reading has to turn these back
    // into the signed number.
    for (std::int32_t const count : {0, 2, -1, -2, std::numeric_limits<std::int32_t>::max(),
                                     std::numeric_limits<std::int32_t>::min()}) {
        auto d = full();
        d.numericValue->decimalCount = count;
        auto const written = TagDefinitionConverter::toJson(d);
        EXPECT_GE(written["numericValue"]["decimalCount"].get<std::int64_t>(), 0) << count;
        EXPECT_EQ(TagDefinitionConverter::fromJson(written).numericValue->decimalCount, count);
    }
    auto j = minimal();
    j["numericValue"] = {{"minInternal", 0}, {"maxInternal", 1}, {"minExternal", 0}, {"maxExternal", 1}};
    // Both spellings of the same pattern are accepted, -1 directly and 4294967295 as unsigned,
    // even when given as a double.
    for (auto const& [count, held] : {std::pair<json, std::int32_t>{-1, -1}, {4294967295.0, -1}, {7.0, 7}}) {
        j["numericValue"]["decimalCount"] = count;
        EXPECT_EQ(TagDefinitionConverter::fromJson(j).numericValue->decimalCount, held) << count;
    }
    // The first two lie one step outside the accepted range, which runs from -2147483648 to
    // 4294967295. A plain cast to 32 bits would turn 4294967296 into 0 without notice.
    for (json const& count : {json(4294967296), json(-2147483649), json(1.5), json(1e30)}) {
        j["numericValue"]["decimalCount"] = count;
        EXPECT_THROW(TagDefinitionConverter::fromJson(j), json::out_of_range) << count;
    }
}

TEST(TagDefinitionConverter, InvalidUtf8DefaultTextIsWrittenAsNull) {
    TagDefinition d;
    d.type = TagType::String;
    // The bytes ff and fe never occur in UTF-8, and dump throws on such text by default. Writing
    // null keeps one bad default from stopping the whole file, at the price that the text is lost.
    d.defaultValue = std::string("\xff\xfe");
    auto const json = TagDefinitionConverter::toJson(d);
    EXPECT_TRUE(json["defaultValue"].is_null());
    EXPECT_NO_THROW(json.dump());
}
