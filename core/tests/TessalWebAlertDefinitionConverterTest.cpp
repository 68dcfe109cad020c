/*
 * Checks how an alert definition is read from a JSON element, together with the language list that
 * decides which message texts are kept. Most tests take one complete element, change a key and
 * expect either a certain result or a certain kind of exception. Texts and languages meet through
 * the culture code: the language's country number becomes the key in the text map, while 0 is kept
 * for the default text. Missing required keys and wrong JSON types raise the JSON library's
 * exceptions, unknown words std::out_of_range, and a text parameter that names no tag
 * std::invalid_argument.
 */
#include "ostrel/core/TessalLanguageInformationConverter.hpp"
#include "ostrel/core/TessalWebAlertDefinitionConverter.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using nlohmann::json;

namespace {

// French is not listed, so the fr-FR text of element() has no number to go under and is dropped.
std::vector<LanguageInformation> const LANGUAGES{{"49", "de-DE"}, {"1", "en-US"}};

// Returned by value, so each test alters its own copy. The nested braces rely on a rule of the
// JSON library: a list made up only of pairs that begin with a string becomes an object, any other
// list an array, which is why "groups" turns into an array of three texts.
json element() {
    return {{"number", 1001},
            {"runtimeId", "e121d3e9"},
            {"messageBox", true},
            {"groups", {"Tank", "Level", "Line 1"}},
            {"activeState", "Acknowledgement"},
            {"triggerType", 7},
            {"messageType", "Warning"},
            {"messageText",
             {{"DefaultValue", {{"Value", "Fault"}}},
              {"TextValue", {{{"Key", "de-DE"}, {"Value", "Fehler"}}, {{"Key", "fr-FR"}, {"Value", "Panne"}}}}}},
            {"triggerParam1", "2_6_0"},
            {"triggerParam2", 80},
            {"triggerParam3", nullptr},
            {"messageDisplayTag", "1_11_0"},
            {"acknowledgementTag", nullptr}};
}

}  // namespace

TEST(TessalWebAlertDefinitionConverter, ReadsTheElement) {
    auto const d = TessalWebAlertDefinitionConverter::fromJson(element(), LANGUAGES);
    EXPECT_EQ(d.number, 1001u);
    EXPECT_EQ(d.runtimeId, "e121d3e9");
    EXPECT_TRUE(d.messageBox);
    // Three groups fill the first three slots and the fourth stays an empty text.
    EXPECT_EQ(d.groups, (std::array<std::string, 4>{"Tank", "Level", "Line 1", ""}));
    EXPECT_EQ(d.activeState, ActiveType::Acknowledgement);
    EXPECT_EQ(d.triggerType, 7);
    EXPECT_EQ(d.messageType, AlertType::Warning);
    EXPECT_EQ(d.texts, (std::map<std::uint32_t, std::string>{{0, "Fault"}, {49, "Fehler"}}));
    EXPECT_EQ(d.messageDisplayTag, "1_11_0");
    // acknowledgementTag is null in the element, and nothing in it speaks of a state tag or of
    // disabling; null and absent come out alike.
    EXPECT_FALSE(d.acknowledgementTag);
    EXPECT_FALSE(d.acknowledgementStateTag);
    EXPECT_FALSE(d.disableMessageTriggering);
}

TEST(TessalWebAlertDefinitionConverter, TriggerParametersMoveUpPastNulls) {
    struct Case {
        json p1, p2, p3;
        std::vector<TriggerParameter> expected;
    };
    // A text becomes a tag id with 0 as its last member, a number or bool a fixed value with 1.
    // Null, objects and arrays are skipped without leaving a gap: "T1_0", null, 5 gives two
    // parameters, with the 5 at index 1 and not 2.
    for (auto const& c : std::vector<Case>{
             {"T1_0", nullptr, 5, {{"T1_0", TagValue(), 0}, {"", TagValue(5.0), 1}}},
             {nullptr, nullptr, nullptr, {}},
             {true, json::object(), 2.5, {{"", TagValue(true), 1}, {"", TagValue(2.5), 1}}},
             {json::array({1}), "2_9_1", -3, {{"2_9_1", TagValue(), 0}, {"", TagValue(-3.0), 1}}},
         }) {
        auto e = element();
        e["triggerParam1"] = c.p1;
        e["triggerParam2"] = c.p2;
        e["triggerParam3"] = c.p3;
        auto const parameters = TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES).triggerParameters;
        EXPECT_EQ(parameters, c.expected) << c.p1 << c.p2 << c.p3;
        // Equality of tag values ignores hasValue, so the comparison above would accept a tag
        // parameter carrying an empty text marked as set. The flag is therefore compared on its
        // own. The loop stops at the shorter list, so a wrong count is reported above without
        // reading past the end.
        for (std::size_t i = 0; i < parameters.size() && i < c.expected.size(); ++i) {
            EXPECT_EQ(parameters[i].value.hasValue, c.expected[i].value.hasValue);
        }
    }
    // Null stands for "no parameter", but the key itself has to be present.
    auto e = element();
    e.erase("triggerParam3");
    EXPECT_THROW(TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES), json::out_of_range);
}

// A trigger's text parameter names a tag element; a limit written as a text
// (or any other text) would be a tag that never comes and a trigger that
// never fires: the definition is refused, saying which key and why.
TEST(TessalWebAlertDefinitionConverter, ATextParameterThatNamesNoTagElementRefusesTheDefinition) {
    // The refused texts have no underscore, or nothing before the first or after the last one, or
    // a blank at the end. A number written as text is among them even when it would parse, such as
    // "1000".
    for (char const* text : {"1e3", "0x10", " 12", "12abc", "1000", "-5", "2_16_", "_0", "2_16_0 "}) {
        auto e = element();
        e["triggerParam2"] = text;
        try {
            TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES);
            // ADD_FAILURE lets the loop go on, so one accepted text does not hide the others.
            ADD_FAILURE() << "taken: \"" << text << "\"";
        } catch (std::invalid_argument const& error) {
            EXPECT_EQ(error.what(), "\"triggerParam2\" \"" + std::string(text) + "\" names no tag element (a limit is a number)");
        }
    }
    // Two or three parts are accepted, and letters too. The id is taken over unchanged, and it is
    // at the front because triggerParam1 is read first.
    for (char const* text : {"2_16_0", "1_6_2", "t1_0"}) {
        auto e = element();
        e["triggerParam1"] = text;
        EXPECT_EQ(TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES).triggerParameters.front().tagId, text);
    }
}

TEST(TessalWebAlertDefinitionConverter, TextsByLanguageNumber) {
    auto e = element();
    // A key that is not text is skipped without an error, even when it equals a country number as
    // 49 does here. When a culture code appears twice the later text wins, so "second" replaces
    // "first".
    e["messageText"]["TextValue"] = {{{"Key", "en-US"}, {"Value", "first"}},
                                     {{"Key", 49}, {"Value", "key is no text"}},
                                     {{"Key", "en-US"}, {"Value", "second"}}};
    EXPECT_EQ(TessalWebAlertDefinitionConverter::getTexts(e, LANGUAGES),
              (std::map<std::uint32_t, std::string>{{0, "Fault"}, {1, "second"}}));

    // Country numbers are read like strtoull: blanks, prefixes, low 32 bits.
    std::vector<LanguageInformation> odd{
        {" 7x", "a"}, {"none", "b"}, {"99999999999999999999", "c"}, {"4294967297", "d"}};
    // " 7x" is read as 7, and "4294967297" is 2^32 + 1, so D lands under 1. "none" has no digits
    // and the twenty-digit number overflows: B and C are left out, and the default text under 0 is
    // not overwritten.
    e["messageText"]["TextValue"] = {{{"Key", "a"}, {"Value", "A"}},
                                     {{"Key", "b"}, {"Value", "B"}},
                                     {{"Key", "c"}, {"Value", "C"}},
                                     {{"Key", "d"}, {"Value", "D"}}};
    EXPECT_EQ(TessalWebAlertDefinitionConverter::getTexts(e, odd),
              (std::map<std::uint32_t, std::string>{{0, "Fault"}, {1, "D"}, {7, "A"}}));

    // Without a usable list only the default text remains. Without "messageText" there is no text
    // at all, not even under 0, whereas a null "messageText" is refused, as the table of malformed
    // elements shows.
    e["messageText"]["TextValue"] = "not a list";
    EXPECT_EQ(TessalWebAlertDefinitionConverter::getTexts(e, LANGUAGES),
              (std::map<std::uint32_t, std::string>{{0, "Fault"}}));
    e["messageText"].erase("TextValue");
    EXPECT_EQ(TessalWebAlertDefinitionConverter::getTexts(e, {}), (std::map<std::uint32_t, std::string>{{0, "Fault"}}));
    e.erase("messageText");
    EXPECT_TRUE(TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES).texts.empty());

    // Once a list is there, each entry needs both "Key" and "Value"; an incomplete one throws
    // instead of being skipped. "DefaultValue" is likewise required as soon as "messageText"
    // exists.
    e = element();
    e["messageText"]["TextValue"][0].erase("Value");
    EXPECT_THROW(TessalWebAlertDefinitionConverter::getTexts(e, LANGUAGES), json::out_of_range);
    e = element();
    e["messageText"]["TextValue"][1].erase("Key");
    EXPECT_THROW(TessalWebAlertDefinitionConverter::getTexts(e, LANGUAGES), json::out_of_range);
    e = element();
    e["messageText"].erase("DefaultValue");
    EXPECT_THROW(TessalWebAlertDefinitionConverter::getTexts(e, LANGUAGES), json::out_of_range);
}

TEST(TessalWebAlertDefinitionConverter, GroupsFillFourSlotsAtMost) {
    auto e = element();
    // The fifth group is dropped without an error, and an empty list leaves four empty texts.
    e["groups"] = {"1", "2", "3", "4", "5"};
    EXPECT_EQ(TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES).groups,
              (std::array<std::string, 4>{"1", "2", "3", "4"}));
    e["groups"] = json::array();
    EXPECT_EQ(TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES).groups, (std::array<std::string, 4>{}));
}

TEST(TessalWebAlertDefinitionConverter, RefusesMalformedElements) {
    struct Case {
        char const* what;
        // A plain function pointer, to which lambdas without captures convert. The element goes in
        // by value and the changed copy comes back, so no case sees the change of another.
        json (*change)(json);
    };
    for (auto const& c : {
             Case{"no number",
                  [](json e) {
                      e.erase("number");
                      return e;
                  }},
             Case{"number as text",
                  [](json e) {
                      e["number"] = "1001";
                      return e;
                  }},
             Case{"number as bool",
                  [](json e) {
                      e["number"] = true;
                      return e;
                  }},
             Case{"groups as text",
                  [](json e) {
                      e["groups"] = "Tank";
                      return e;
                  }},
             Case{"group as number",
                  [](json e) {
                      e["groups"][0] = 1;
                      return e;
                  }},
             Case{"acknowledgement tag as number",
                  [](json e) {
                      e["acknowledgementTag"] = 5;
                      return e;
                  }},
             Case{"message text null",
                  [](json e) {
                      e["messageText"] = nullptr;
                      return e;
                  }},
         }) {
        // json::exception is the common base of the library's missing-key and wrong-type errors,
        // so the table can mix both.
        EXPECT_THROW(TessalWebAlertDefinitionConverter::fromJson(c.change(element()), LANGUAGES), json::exception)
            << c.what;
    }
    // These two words are looked up in tables. The std::out_of_range thrown for an unknown one is
    // not related to json::out_of_range, so a handler for json::exception alone does not catch it.
    for (auto const* key : {"activeState", "messageType"}) {
        auto e = element();
        e[key] = "Unknown";
        EXPECT_THROW(TessalWebAlertDefinitionConverter::fromJson(e, LANGUAGES), std::out_of_range) << key;
    }
}

TEST(TessalWebAlertDefinitionConverter, ActiveAndAlertTypeTables) {
    // The sizes are fixed here, so a word added to either table fails this test until it is
    // updated. Keys must match the incoming words letter for letter, "Availabilty" included.
    EXPECT_EQ(TessalWebAlertDefinitionConverter::activeTypes.size(), 4u);
    EXPECT_EQ(TessalWebAlertDefinitionConverter::activeTypes.at("Comment"), ActiveType::Comment);
    EXPECT_EQ(TessalWebAlertDefinitionConverter::alertTypes.size(), 9u);
    EXPECT_EQ(TessalWebAlertDefinitionConverter::alertTypes.at("Availabilty"), AlertType::Availabilty);
    EXPECT_EQ(TessalWebAlertDefinitionConverter::alertTypes.at("MachineTime"), AlertType::MachineTime);
}

TEST(TessalLanguageInformationConverter, ReadsBothTexts) {
    // Extra keys such as "Name" are ignored. The country number stays a text at this stage, so a
    // JSON number is refused; it is turned into a number when the message texts are collected.
    auto const language = TessalLanguageInformationConverter::fromJson(
        json{{"CountryNumber", "49"}, {"CultureCode", "de-DE"}, {"Name", "x"}});
    EXPECT_EQ(language, (LanguageInformation{"49", "de-DE"}));
    EXPECT_THROW(TessalLanguageInformationConverter::fromJson(json{{"CultureCode", "de-DE"}}), json::out_of_range);
    EXPECT_THROW(TessalLanguageInformationConverter::fromJson(json{{"CountryNumber", 49}, {"CultureCode", "de-DE"}}),
                 json::type_error);
}
