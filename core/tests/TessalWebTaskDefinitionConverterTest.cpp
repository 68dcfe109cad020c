/*
 * Checks that the web converter turns task JSON into a task definition, and that
 * TaskDefinitionConverter returns the same default definition for both inputs it is given. Inputs
 * are built in memory with the task helper. The condition test captures the log, because a dropped
 * task shows up only there and not as an error. Faulty input goes through failureOf, which turns
 * the thrown message into a string so that its prefix can be compared.
 */
#include "ostrel/core/TaskDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTaskDefinitionConverter.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using nlohmann::json;

namespace {

json task(char const* name, int condition, char const* script = "Counter") {
    return {{"intervall", 1000}, {"name", name}, {"scriptname", script}, {"condition", condition}};
}

// Only std::runtime_error is caught. The exceptions of the JSON library do not derive from it, so
// one that left the converter unwrapped would escape here and fail the test. Without an exception
// the result is "no error", which matches none of the expected prefixes.
std::string failureOf(json const& file) {
    try {
        TessalWebTaskDefinitionConverter::fromJson(file);
    } catch (std::runtime_error const& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(TessalWebTaskDefinitionConverter, KeepsSupportedConditionsAndWarnsAboutOthers) {
    Testing::LogCapture log;
    // Conditions 0, 17 and 18 are kept; 5 and -1 are dropped, each with one warning.
    json const file = {{"serviceParameter", {{"scriptCycleTimer", 250}}},
                       {"tasks", {task("A", 0), task("B", 5), task("C", 17), task("D", 18), task("E", -1)}}};
    auto const definition = TessalWebTaskDefinitionConverter::fromJson(file);
    EXPECT_EQ(definition.scriptCycleTimer, 250);
    ASSERT_EQ(definition.tasks.size(), 3u);
    EXPECT_EQ(definition.tasks[0].name, "A");
    EXPECT_EQ(definition.tasks[0].condition, 0u);
    // The kept tasks close up in their original order: B is dropped, so C moves to index 1.
    EXPECT_EQ(definition.tasks[1].name, "C");
    EXPECT_EQ(definition.tasks[1].condition, 17u);
    EXPECT_EQ(definition.tasks[2].condition, 18u);
    EXPECT_EQ(definition.tasks[0].intervall, 1000);
    EXPECT_EQ(definition.tasks[0].scriptname, "Counter");
    // The web format of these tasks has no module, function or parameters, so the fields stay
    // empty.
    EXPECT_TRUE(definition.tasks[0].moduleName.empty());
    EXPECT_TRUE(definition.tasks[0].functionName.empty());
    EXPECT_TRUE(definition.tasks[0].parameters.empty());
    EXPECT_TRUE(log.containsExactly("system: Task B condition 5 not supported")) << log.dump();
    EXPECT_TRUE(log.containsExactly("system: Task E condition -1 not supported")) << log.dump();
    EXPECT_EQ(log.count("not supported"), 2u);
}

TEST(TessalWebTaskDefinitionConverter, EveryFaultIsWrapped) {
    json const good = {{"serviceParameter", {{"scriptCycleTimer", 500}}}, {"tasks", {task("A", 0)}}};
    EXPECT_EQ(failureOf(json{{"serviceParameter", {{"scriptCycleTimer", 500}}}, {"tasks", {task("", 0)}}}),
              "Scripter task configuration is invalid. Task name is empty. Use a valid name");
    EXPECT_EQ(failureOf(json{{"serviceParameter", {{"scriptCycleTimer", 500}}}, {"tasks", {task("A", 0, "")}}}),
              "Scripter task configuration is invalid. Task scriptname is empty. Use a valid name");
    // The task list is present but empty, so the only fault is the absent serviceParameter. The
    // library's own text, with its error id and the key, must follow the prefix.
    auto const missing = failureOf(json{{"tasks", json::array()}});
    EXPECT_TRUE(missing.starts_with("Scripter task configuration is invalid. [json.exception.out_of_range.403]"))
        << missing;
    EXPECT_NE(missing.find("serviceParameter"), std::string::npos) << missing;

    struct Case {
        char const* what;
        json file;
    };
    // Works on a fresh copy of the good file, so each case lacks exactly one key.
    auto without = [&](char const* key) {
        auto file = good;
        file["tasks"][0].erase(key);
        return file;
    };
    for (auto const& c : std::vector<Case>{
             {"no cycle time", json{{"serviceParameter", json::object()}}},
             {"cycle time as text", json{{"serviceParameter", {{"scriptCycleTimer", "500"}}}}},
             {"tasks as object", json{{"serviceParameter", {{"scriptCycleTimer", 500}}}, {"tasks", {{"a", 1}}}}},
             {"no intervall", without("intervall")},
             {"no name", without("name")},
             {"no script name", without("scriptname")},
             {"no condition", without("condition")},
             {"task as text", json{{"serviceParameter", {{"scriptCycleTimer", 500}}}, {"tasks", {"A"}}}},
             {"file as array", json::array()},
         }) {
        // Only the prefix is compared, since the rest is the library's wording and differs by
        // fault.
        EXPECT_TRUE(failureOf(c.file).starts_with("Scripter task configuration is invalid. ")) << c.what;
    }
}

// In contrast to serviceParameter, the tasks key may be absent.
TEST(TessalWebTaskDefinitionConverter, NoTaskListMeansNoTasks) {
    auto const definition =
        TessalWebTaskDefinitionConverter::fromJson(json{{"serviceParameter", {{"scriptCycleTimer", 100}}}});
    EXPECT_EQ(definition.scriptCycleTimer, 100);
    EXPECT_TRUE(definition.tasks.empty());
}

TEST(TaskDefinitionConverter, AlwaysANewDefinition) {
    // The second value carries a cycle time of 100 and a task, yet the result is still 500 and no
    // tasks: the input does not influence the definition.
    for (auto const& value : {json(nullptr), json{{"scriptCycleTimer", 100}, {"tasks", {task("A", 0)}}}}) {
        auto const definition = TaskDefinitionConverter::fromJson(value);
        EXPECT_EQ(definition.scriptCycleTimer, 500);
        EXPECT_TRUE(definition.tasks.empty());
    }
}
