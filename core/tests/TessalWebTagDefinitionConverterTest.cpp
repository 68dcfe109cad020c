/*
 * Checks how tag definitions are read from JSON elements, first with a hand-made element and then
 * with the tags of the example project. The type word selects both the first part of the tag's id
 * and the block of values that is read, and the driver's id is translated into a service name.
 * Later tests lean on these rules: the example tags are keyed by the id the converter built,
 * checked for agreement between type, driver and parameters, and finally sent through the runtime
 * JSON form and back.
 */
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/testing/ExampleProject.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

using namespace OstrelIot;
using nlohmann::json;

namespace {

// Carries the value blocks of all three types at once, so one element serves each type and shows
// that blocks of the other types are ignored. Tests change single keys of the returned copy.
json merkerElement(char const* type) {
    json element = {{"Type", type},     {"FileIndex", 17},
                    {"UniqueId", 1017}, {"Name", "Level"},
                    {"FieldSize", 1},   {"IOType", "Merker"},
                    {"Global", true},   {"Driver", {{"ID", "00000000-0000-0000-0002-000000000000"}}}};
    // All five name and value pairs are present even when unused, because a missing one makes the
    // converter throw.
    for (int i = 0; i < 5; ++i) {
        element["ParamValueName" + std::to_string(i)] = "";
        element["ParamValue" + std::to_string(i)] = "";
    }
    element["BooleanValues"] = {{"DefaultValue", true}};
    element["NumericValues"] = {{"DefaultValue", 2.5}, {"MinIntern", 0},    {"MaxIntern", 100},
                                {"MinExtern", 0},      {"MaxExtern", 1000}, {"DecimalCount", 1}};
    // The default text sits two levels deeper than the defaults of the other types.
    element["StringValues"] = {
        {"DefaultValue", {{"DefaultValue", {{"Value", "Filler"}}}}}, {"MinLength", 1}, {"MaxLength", 32}};
    return element;
}

std::map<std::string, TagDefinition> exampleTags() {
    std::map<std::string, TagDefinition> tags;
    auto const file = Testing::readExampleJson("Tags.json");
    for (auto const& element : file.at("Tags")) {
        auto definition = TessalWebTagDefinitionConverter::fromJson(element);
        // std::move is only a cast here: the map entry copies the id into its key before its
        // second member takes over the definition. A second element with the same id would be
        // dropped, which lowers the count checked in ReadsTheExampleProject.
        tags.emplace(definition.id, std::move(definition));
    }
    return tags;
}

}  // namespace

TEST(TessalWebTagDefinitionConverter, IdsAreTypeAndFileIndex) {
    // Boolean is 1, Numeric 2 and String 3, so Numeric with FileIndex 17 gives "2_17". A FileIndex
    // of 0 is valid, and the UniqueId 1017 plays no part in the id.
    EXPECT_EQ(TessalWebTagDefinitionConverter::fromJson(merkerElement("Numeric")).id, "2_17");
    auto element = merkerElement("Boolean");
    element["FileIndex"] = 0;
    EXPECT_EQ(TessalWebTagDefinitionConverter::fromJson(element).id, "1_0");
    EXPECT_EQ(TessalWebTagDefinitionConverter::fromJson(merkerElement("String")).id, "3_17");
}

TEST(TessalWebTagDefinitionConverter, ReadsEachTypeWithItsAttributes) {
    auto const boolean = TessalWebTagDefinitionConverter::fromJson(merkerElement("Boolean"));
    EXPECT_EQ(boolean.type, TagType::Boolean);
    EXPECT_EQ(boolean.defaultValue, TagValue(true));
    // The element does contain numeric and string blocks, but only the one that fits the type is
    // read.
    EXPECT_FALSE(boolean.numericValue);
    EXPECT_FALSE(boolean.stringValue);
    EXPECT_EQ(boolean.designerTagId, 1017);
    EXPECT_EQ(boolean.name, "Level");
    EXPECT_EQ(boolean.arraySize, 1u);
    EXPECT_EQ(boolean.ioType, IOType::Merker);
    EXPECT_EQ(boolean.driver, "Merker");
    // The five parameter names are empty, so no pair is taken over.
    EXPECT_TRUE(boolean.driverParameters.empty());
    // Nothing in the element sets the publish type or the clients; these are the values a
    // definition gets without such input.
    EXPECT_EQ(boolean.publishType, PublishType::None);
    EXPECT_EQ(boolean.clients, std::set<ClientType>{ClientType::Cloud});

    auto const number = TessalWebTagDefinitionConverter::fromJson(merkerElement("Numeric"));
    EXPECT_EQ(number.defaultValue, TagValue(2.5));
    // ASSERT ends the test here when the attributes are missing, so the empty optional is not
    // dereferenced below.
    ASSERT_TRUE(number.numericValue);
    EXPECT_EQ(*number.numericValue, (TagDefinitionNumericValues{0, 100, 0, 1000, 1}));
    EXPECT_FALSE(number.stringValue);

    auto const text = TessalWebTagDefinitionConverter::fromJson(merkerElement("String"));
    EXPECT_EQ(text.defaultValue, TagValue("Filler"));
    ASSERT_TRUE(text.stringValue);
    EXPECT_EQ(*text.stringValue, (TagDefinitionStringValues{1, 32}));
    EXPECT_FALSE(text.numericValue);
}

TEST(TessalWebTagDefinitionConverter, GlobalIsNegatedIntoLocal) {
    auto element = merkerElement("Boolean");
    EXPECT_FALSE(TessalWebTagDefinitionConverter::fromJson(element).local);
    element["Global"] = false;
    EXPECT_TRUE(TessalWebTagDefinitionConverter::fromJson(element).local);
}

TEST(TessalWebTagDefinitionConverter, ParameterPairsDropEmptyNamesAndKeepTheFirstOfAName) {
    auto element = merkerElement("Numeric");
    // Pair 0 sets Address to "1" and pair 2 repeats the name, so its "2" is ignored. Pairs 1 and 4
    // have values but no name and are dropped, which leaves Length with "3".
    char const* names[] = {"Address", "", "Address", "Length", ""};
    char const* values[] = {"1", "x", "2", "3", "y"};
    for (int i = 0; i < 5; ++i) {
        element["ParamValueName" + std::to_string(i)] = names[i];
        element["ParamValue" + std::to_string(i)] = values[i];
    }
    EXPECT_EQ(TessalWebTagDefinitionConverter::fromJson(element).driverParameters,
              (std::map<std::string, std::string>{{"Address", "1"}, {"Length", "3"}}));
    // Pair 4 has an empty name and would be dropped anyway, yet its value key is still required.
    element.erase("ParamValue4");
    EXPECT_THROW(TessalWebTagDefinitionConverter::fromJson(element), json::out_of_range);
}

TEST(TessalWebTagDefinitionConverter, DriverIdsMapToServiceNames) {
    auto element = merkerElement("Numeric");
    element["Driver"]["ID"] = "00000000-0000-1072-0022-100000000000";
    EXPECT_EQ(TessalWebTagDefinitionConverter::fromJson(element).driver, "driver-modbus");
    // The size is fixed here, so adding a driver to the table means updating this number.
    EXPECT_EQ(TessalWebTagDefinitionConverter::drivers.size(), 10u);

    element["Driver"]["ID"] = "00000000-0000-9014-0022-100000000000";
    EXPECT_EQ(TessalWebTagDefinitionConverter::fromJson(element).driver, "driver-cp8050");

    // Differs from the id above in its last character only, which is enough to make it unknown.
    // The message names the tag by its finished id, so the element can be found in a large file.
    element["Driver"]["ID"] = "00000000-0000-9014-0022-10000000000a";
    try {
        TessalWebTagDefinitionConverter::fromJson(element);
        FAIL() << "an unknown driver id must be refused";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Tag definition 2_17 of tessal tag definitions has invalid driver Id");
    }
    // Ids are compared case-sensitively.
    auto lower = merkerElement("Numeric");
    lower["Driver"]["ID"] = "00000000-0000-0000-0002-00000000000A";
    EXPECT_THROW(TessalWebTagDefinitionConverter::fromJson(lower), std::runtime_error);
}

TEST(TessalWebTagDefinitionConverter, RefusesMalformedElements) {
    struct Case {
        char const* what;
        json element;
    };
    std::vector<Case> cases;
    // Starts each case from a fresh valid element and lets the change edit it in place. The base
    // is a String tag because the cases on "StringValues" would go unnoticed with another type,
    // whose reading skips that block.
    auto add = [&](char const* what, auto change) {
        auto element = merkerElement("String");
        change(element);
        cases.push_back({what, element});
    };
    add("no MinLength", [](json& e) { e["StringValues"].erase("MinLength"); });
    add("unknown type", [](json& e) { e["Type"] = "Integer"; });
    add("unknown io type", [](json& e) { e["IOType"] = "Inout"; });
    add("no driver", [](json& e) { e.erase("Driver"); });
    add("driver without id", [](json& e) { e["Driver"] = json::object(); });
    add("driver as text", [](json& e) { e["Driver"] = "Merker"; });
    add("name as number", [](json& e) { e["Name"] = 5; });
    add("global as text", [](json& e) { e["Global"] = "true"; });
    add("file index as text", [](json& e) { e["FileIndex"] = "3"; });
    // A number of the right JSON kind but far too large is refused instead of being cut to fit.
    add("huge field size", [](json& e) { e["FieldSize"] = 1e12; });
    add("no default text", [](json& e) { e["StringValues"]["DefaultValue"] = json::object(); });
    // Wraps the valid element in an array, so the content is right but the outermost kind is
    // wrong.
    add("array element", [](json& e) { e = json::array({e}); });
    add("null element", [](json& e) { e = nullptr; });
    for (auto const& c : cases) {
        // Every refusal is a standard exception the loader catches.
        EXPECT_THROW(TessalWebTagDefinitionConverter::fromJson(c.element), std::exception) << c.what;
    }
    // The loop accepts any standard exception because the kinds differ. Two are pinned exactly: a
    // missing key is the JSON library's out_of_range, an unknown type word the unrelated
    // std::out_of_range.
    auto element = merkerElement("String");
    element["StringValues"].erase("MinLength");
    EXPECT_THROW(TessalWebTagDefinitionConverter::fromJson(element), json::out_of_range);
    element = merkerElement("String");
    element["Type"] = "Integer";
    EXPECT_THROW(TessalWebTagDefinitionConverter::fromJson(element), std::out_of_range);
}

TEST(TessalWebTagDefinitionConverter, SmallIntegersAcceptBooleans) {
    auto element = merkerElement("Numeric");
    // The JSON library turns a bool into 0 or 1 for integer types other than its own 64-bit ones,
    // which throw a type_error instead. Reading these fields as 64-bit integers would therefore
    // end this tolerance.
    element["FieldSize"] = true;
    element["UniqueId"] = false;
    auto const d = TessalWebTagDefinitionConverter::fromJson(element);
    EXPECT_EQ(d.arraySize, 1u);
    EXPECT_EQ(d.designerTagId, 0);
}

TEST(TessalWebTagDefinitionConverter, ReadsTheExampleProject) {
    auto const tags = exampleTags();
    // Ends the test if the count is off, before the lookups below throw on a missing id.
    ASSERT_EQ(tags.size(), 48u);

    auto const& level = tags.at("2_6");
    EXPECT_EQ(level.name, "TankLevel");
    EXPECT_EQ(level.driver, "driver-modbus");
    EXPECT_EQ(level.ioType, IOType::Input);
    EXPECT_EQ(level.driverParameters,
              (std::map<std::string, std::string>{
                  {"Address", "0"}, {"Connection", "Plant"}, {"Datentype", "5"}, {"Modbus Objekt", "2"}}));
    EXPECT_EQ(*level.numericValue, (TagDefinitionNumericValues{0, 100, 0, 10000, 1}));

    EXPECT_EQ(tags.at("1_6").arraySize, 4u);                 // DoorAlarms
    EXPECT_EQ(tags.at("2_17").arraySize, 10u);               // LevelHistory
    EXPECT_TRUE(tags.at("3_2").local);                       // __CurrentUser_FullName
    EXPECT_FALSE(tags.at("3_1").local);                      // __System_RuntimeVersion
    EXPECT_EQ(tags.at("3_10").stringValue->maxLength, 16u);  // DeviceLabel on Modbus
    EXPECT_EQ(tags.at("1_7").ioType, IOType::Output);
    EXPECT_EQ(tags.at("1_1").defaultValue, TagValue(true));

    for (auto const& [id, tag] : tags) {
        // Scalars carry one element, so the tag cache, the drivers and the
        // tag editor all see the same element count.
        EXPECT_GE(tag.arraySize, 1u) << id;
        // substr(2) cuts off the type digit and the underscore, which works because each type is a
        // single digit. Rebuilding the id from the type then proves that prefix and type agree:
        // "2_17" leaves "17", and type 2 gives "2_17" again.
        EXPECT_EQ(tag.id, fmt::format("{}_{}", static_cast<int>(tag.type), id.substr(2))) << id;
        EXPECT_TRUE(tag.driver == "Merker" || tag.driver == "driver-modbus" || tag.driver == "driver-brimset-web" ||
                    tag.driver == "driver-brimset-studio")
            << id;
        // Comparing the two answers checks both directions: a Merker tag has no other driver, and
        // no other tag has the Merker driver.
        EXPECT_EQ(tag.driver == "Merker", tag.ioType == IOType::Merker) << id;
        if (tag.driver == "driver-modbus") {
            EXPECT_EQ(tag.driverParameters.count("Connection"), 1u) << id;
            EXPECT_EQ(tag.driverParameters.count("Address"), 1u) << id;
        }
        // The prefix covers both the web and the studio driver, which share the need for a "Path".
        if (tag.driver.starts_with("driver-brimset")) {
            EXPECT_EQ(tag.driverParameters.count("Path"), 1u) << id;
        }
    }
}

TEST(TessalWebTagDefinitionConverter, ExampleTagsSurviveTheRuntimeForm) {
    for (auto const& [id, tag] : exampleTags()) {
        auto const runtime = TagDefinitionConverter::toJson(tag);
        // First the JSON value is read back directly, then once more after being written out and
        // parsed. The second pass also catches what only the text form could change, such as
        // digits of a number or the escaping of a name.
        EXPECT_EQ(TagDefinitionConverter::fromJson(runtime), tag) << id;
        EXPECT_EQ(TagDefinitionConverter::fromJson(json::parse(runtime.dump(4))), tag) << id;
    }
}
