// A definition file may be edited by hand or cut short. Whatever a member
// holds, every reader either converts the element or raises a standard error
// that the loader catches; none may crash or throw anything else.
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalLanguageInformationConverter.hpp"
#include "ostrel/core/TessalWebAlertDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataManagementDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataViewDefinitionConverter.hpp"
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTaskDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserAccountPolicyDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserGroupDefinitionConverter.hpp"
#include "ostrel/core/TessalWebUserPasswordPolicyDefinitionConverter.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace OstrelIot;
using nlohmann::json;

namespace {

using Reader = std::function<void(json const&)>;

std::vector<json> const replacements{
    nullptr,
    true,
    false,
    0,
    -1,
    70000,
    1.5,
    -2.5,
    1e300,
    -1e300,
    "",
    "x",
    "-1",
    json::array(),
    json::array({nullptr}),
    json::object(),
    json{{"Value", 1}},
};

// Every element the mutation of one member of the element (or of one member
// of a nested object or array) can give: removed, or replaced by each value.
std::vector<json> mutations(json const& element) {
    // Holds whole elements, each differing from the original in one place. With 17 replacements, a
    // position below the root gives 18 entries and the root 17: {"a":1,"b":[2]} has the positions
    // /a, /b and /b/0, so 3 * 18 + 17 = 71.
    std::vector<json> result;
    auto mutate = [&](json const& base, json::json_pointer const& path) {
        // The root has no parent to be removed from; its replacements are added after the walk.
        if (path.empty()) {
            return;
        }
        auto removed = base;
        auto parent = path.parent_pointer();
        if (removed.at(parent).is_object()) {
            removed.at(parent).erase(path.back());
        } else {
            // The walk descends into objects and arrays alone, so this parent is an array. The
            // pointer keeps its index as text, and erase() needs it as a number to remove by
            // position.
            removed.at(parent).erase(std::stoul(path.back()));
        }
        result.push_back(std::move(removed));
        for (auto const& value : replacements) {
            auto replaced = base;
            // at() throws for a path that doesn't exist, but each path was found by walking this
            // same element, so the assignment overwrites a value and adds none.
            replaced.at(path) = value;
            result.push_back(std::move(replaced));
        }
    };
    // A std::function, because the lambda has to name itself to recurse. The path grows with each
    // level while mutate() gets the whole element every time, so a nested change still yields a
    // complete element.
    std::function<void(json const&, json::json_pointer const&, int)> walk =
        [&](json const& value, json::json_pointer const& path, int depth) {
            mutate(element, path);
            // A value at depth 3 is itself mutated but not entered: /a/0/b is changed, /a/0/b/c is
            // not. This bounds the number of copies for deeply nested elements.
            if (depth == 3 || !value.is_structured()) {
                return;
            }
            if (value.is_object()) {
                for (auto const& [key, child] : value.items()) {
                    walk(child, path / key, depth + 1);
                }
            } else {
                for (std::size_t i = 0; i < value.size(); ++i) {
                    walk(value[i], path / i, depth + 1);
                }
            }
        };
    walk(element, json::json_pointer(), 0);
    // The element as a whole may be of the wrong kind too, such as a string where an object
    // belongs.
    for (auto const& value : replacements) {
        result.push_back(value);
    }
    return result;
}

// One reader and an element it accepts unchanged. The name goes into failure messages, and what
// the reader returns is dropped, since the test looks at exceptions alone.
struct Subject {
    char const* name;
    json element;
    Reader read;
};

std::vector<Subject> subjects() {
    std::vector<LanguageInformation> const languages{{"1", "en-US"}, {"49", "de-DE"}};
    // at() throws when the member is missing or its array is empty, so a changed example project
    // fails the test instead of leaving a subject out. The element is returned as a copy.
    auto first = [](char const* file, char const* member) { return Testing::readExampleJson(file).at(member).at(0); };
    auto const users = Testing::readExampleJson("UserManagementConfig.json");
    auto const allTags = Testing::readExampleJson("Tags.json").at("Tags");
    auto tagNamed = [&](char const* name) {
        for (auto const& element : allTags) {
            if (element.at("Name") == name) {
                return element;
            }
        }
        // Throws with the wanted name, so a tag missing from the examples can be told from the
        // message.
        throw std::runtime_error(name);
    };
    auto const tag = tagNamed("DoorAlarms");
    auto const numericTag = tagNamed("TankLevel");
    auto const stringTag = tagNamed("DeviceLabel");
    auto const logger = first("DataLoggerConfig.json", "dataLoggers");
    // The runtime subjects are made by reading a web definition and writing it with the runtime
    // converter, so that converter's reader starts from its own format. The alert reader captures
    // the languages by value because it outlives this function.
    return {
        {"tag", tag, [](json const& e) { TessalWebTagDefinitionConverter::fromJson(e); }},
        {"numeric tag", numericTag, [](json const& e) { TessalWebTagDefinitionConverter::fromJson(e); }},
        {"string tag", stringTag, [](json const& e) { TessalWebTagDefinitionConverter::fromJson(e); }},
        {"runtime tag", TagDefinitionConverter::toJson(TessalWebTagDefinitionConverter::fromJson(numericTag)),
         [](json const& e) { TagDefinitionConverter::fromJson(e); }},
        {"runtime string tag", TagDefinitionConverter::toJson(TessalWebTagDefinitionConverter::fromJson(stringTag)),
         [](json const& e) { TagDefinitionConverter::fromJson(e); }},
        {"logger", logger, [](json const& e) { TessalWebLoggerDefinitionConverter::fromJson(e); }},
        {"runtime logger", LoggerDefinitionConverter::toJson(TessalWebLoggerDefinitionConverter::fromJson(logger)),
         [](json const& e) { LoggerDefinitionConverter::fromJson(e); }},
        {"alert", first("Messages.json", "messages"),
         [languages](json const& e) { TessalWebAlertDefinitionConverter::fromJson(e, languages); }},
        {"language", first("LanguageConfig.json", "Languages"),
         [](json const& e) { TessalLanguageInformationConverter::fromJson(e); }},
        {"user", users.at("Users").at(0), [](json const& e) { TessalWebUserDefinitionConverter::fromJson(e); }},
        {"group", users.at("Groups").at(0), [](json const& e) { TessalWebUserGroupDefinitionConverter::fromJson(e); }},
        {"account policy", users.at("AccountPolicies").at(0),
         [](json const& e) { TessalWebUserAccountPolicyDefinitionConverter::fromJson(e); }},
        {"password policy", users.at("PasswordPolicies").at(0),
         [](json const& e) { TessalWebUserPasswordPolicyDefinitionConverter::fromJson(e); }},
        {"record table", first("DataManagementConfig.json", "dataManagements"),
         [](json const& e) { TessalWebDataManagementDefinitionConverter::fromJson(e); }},
        {"view", first("DataViewConfig.json", "dataViews"),
         [](json const& e) { TessalWebDataViewDefinitionConverter::fromJson(e); }},
        {"task file", Testing::readExampleJson("scripter/configuration.json"),
         [](json const& e) { TessalWebTaskDefinitionConverter::fromJson(e); }},
    };
}

}  // namespace

TEST(MalformedDefinitionFile, EveryReaderRefusesWithAStandardError) {
    Testing::LogCapture quiet(spdlog::level::off);
    for (auto const& subject : subjects()) {
        // Were the unchanged element refused, the refusals counted below would prove nothing about
        // the mutations. The assertion ends the test there, leaving later subjects unread.
        ASSERT_NO_THROW(subject.read(subject.element)) << subject.name;
        std::size_t refused = 0;
        auto const cases = mutations(subject.element);
        for (auto const& element : cases) {
            try {
                // Returning normally is a valid outcome as well: a reader may ignore a member or
                // accept its new value.
                subject.read(element);
            } catch (std::exception const&) {
                ++refused;
            } catch (...) {
                ADD_FAILURE() << subject.name << ": not a standard error for " << element.dump();
            }
        }
        // A reader that accepted everything would pass the loop above without checking anything;
        // at least one mutation has to be refused.
        EXPECT_GT(refused, 0u) << subject.name;
    }
}
