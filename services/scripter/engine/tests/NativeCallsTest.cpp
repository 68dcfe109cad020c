#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace OstrelIot::Scripter;
using OstrelIot::TagValue;
using OstrelIot::Scripter::Testing::EngineHarness;

namespace {

std::string describe(SystemCallValue const& value) {
    if (!value) return "absent";
    return std::visit(
        [](auto const& held) -> std::string {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, bool>)
                return held ? "bool true" : "bool false";
            else if constexpr (std::is_same_v<Held, std::int32_t>)
                return "int " + std::to_string(held);
            else if constexpr (std::is_same_v<Held, double>)
                return fmt::format("double {}", held);
            else
                return "text " + held;
        },
        *value);
}

// A system call that records what it receives and writes "written" into
// every argument position.
struct Recorder {
    std::vector<std::string> received;
    SystemCallValue operator()(SystemCallValues& values) {
        received.clear();
        for (auto& value : values) {
            received.push_back(describe(value));
            value = SystemCallVariant{std::string("written")};
        }
        return SystemCallVariant{std::int32_t{7}};
    }
};

TEST(NativeCallsTest, SystemCallArgumentsAndOutParameters) {
    EngineHarness engine;
    Recorder recorder;
    engine.addSystemCall("Record", [&](SystemCallValues& values) { return recorder(values); });
    struct Case {
        std::string argument;
        std::string received;
        std::string afterwards;  // the argument after the call, as JSON
    };
    Case const cases[] = {
        {"true", "bool true", ""},
        {"2.5", "double 2.5", ""},
        {"'ä'", "text ä", ""},
        {"({value: 3})", "double 3", "{\"value\":\"written\"}"},
        {"({value: 'in'})", "text in", "{\"value\":\"written\"}"},
        {"({other: 1})", "absent", "{\"other\":1}"},
        {"[1, 2]", "absent", "[1,2]"},
        {"undefined", "absent", ""},
        {"null", "absent", ""},
        {"(function () {})", "absent", ""},
        {"({value: {value: 4}})", "double 4", "{\"value\":\"written\"}"},
    };
    for (auto const& c : cases) {
        auto const result = engine.evaluate("var arg = " + c.argument + "; var r = Record(arg); typeof r + ' ' + r");
        EXPECT_EQ(result, "number 7") << c.argument;
        ASSERT_EQ(recorder.received.size(), 1u) << c.argument;
        EXPECT_EQ(recorder.received[0], c.received) << c.argument;
        if (!c.afterwards.empty()) {
            EXPECT_EQ(engine.evaluate("JSON.stringify(arg)"), c.afterwards) << c.argument;
        }
    }
    // An object that is its own value is read a few steps deep only.
    EXPECT_EQ(engine.evaluate("var o = {}; o.value = o; Record(o)"), "7");
    EXPECT_EQ(recorder.received[0], "absent");
}

TEST(NativeCallsTest, ResultsConvertAndFailuresBecomeScriptErrors) {
    EngineHarness engine;
    OstrelIot::Testing::LogCapture log;
    engine.addSystemCall("Nothing", [](SystemCallValues&) -> SystemCallValue { return std::nullopt; });
    engine.addSystemCall("Flag", [](SystemCallValues&) -> SystemCallValue { return SystemCallVariant{true}; });
    engine.addSystemCall("Fails", [](SystemCallValues&) -> SystemCallValue { throw std::runtime_error("boom"); });
    engine.addSystemCall("Refuses", [](SystemCallValues&) -> SystemCallValue {
        throw SystemCalls::SystemCallParameterException("bad parameter", -3);
    });
    EXPECT_EQ(engine.evaluate("typeof Nothing()"), "undefined");
    EXPECT_EQ(engine.evaluate("Flag() === true"), "true");
    EXPECT_EQ(engine.evaluate("try { Fails(); 'no' } catch (e) { String(e) }"), "Error: boom");
    EXPECT_EQ(engine.evaluate("Refuses()"), "-3");
    EXPECT_TRUE(log.containsExactly("scripter: error running function Refuses. bad parameter")) << log.dump();
}

// A script makes a text of a thousand million characters in one statement
// without holding it; a native refuses it before it would take gigabytes.
TEST(NativeCallsTest, ATextLongerThanANativeTakesIsAScriptError) {
    EngineHarness engine;
    Recorder recorder;
    engine.addSystemCall("Record", [&](SystemCallValues& values) { return recorder(values); });
    EXPECT_EQ(engine.evaluate("try { Record('x'.repeat(2 ** 30 - 2)); 'no' } catch (e) { String(e) }"),
              "Error: a text of 1073741822 characters is longer than the 16777216 a native function takes");
    EXPECT_TRUE(recorder.received.empty());
    EXPECT_EQ(engine.evaluate("Record('x'.repeat(1 << 20))"), "7");
    EXPECT_EQ(recorder.received.size(), 1u);
}

TEST(NativeCallsTest, WithoutAScriptContextNativesFail) {
    EngineHarness engine;
    engine.addSystemCall("Any", [](SystemCallValues&) -> SystemCallValue { return std::nullopt; });
    engine.interop.registerGetTagValues();
    engine.interop.initDataManager(nullptr, nullptr);
    EXPECT_EQ(engine.evaluate("try { Any(); } catch (e) { String(e) }"),
              "Error: native function call context not found");
    EXPECT_EQ(engine.evaluate("try { ___getTagValues({}); } catch (e) { String(e) }"),
              "Error: native function call context not found");
}

TEST(NativeCallsTest, TagNatives) {
    EngineHarness engine;
    std::vector<std::vector<std::string>> calls;
    auto const record = [&](SystemCallValues& values) -> SystemCallValue {
        std::vector<std::string> call;
        for (auto const& value : values) call.push_back(describe(value));
        calls.push_back(call);
        return SystemCallVariant{true};
    };
    engine.functions.registerFunction(engine.interop.createGetTagValue(record));
    engine.functions.registerFunction(engine.interop.createSetTagValue(record));
    engine.functions.registerFunction(engine.interop.createRegisterTagIds(record));
    engine.interop.registerGetTagValues();
    engine.interop.registerSetTagValues();
    struct Case {
        std::string call;
        std::string result;
        std::vector<std::string> received;  // empty: the callable is not reached
    };
    Case const cases[] = {
        {"___getTagValue()", "Error: invalid native parameter count for call", {}},
        {"___getTagValue('a', 'b')", "Error: invalid native parameter count for call", {}},
        {"___getTagValue(12)", "true", {"text 12"}},
        {"___setTagValue('2_1', {})", "Error: invalid native parameter value type", {}},
        {"___setTagValue('2_1')", "Error: invalid native parameter count for call", {}},
        {"___setTagValue('2_1', 4.5)", "true", {"text 2_1", "double 4.5"}},
        {"___registerTagIds(['a', 3])", "true", {"text a", "text 3"}},
        {"___registerTagIds('a')", "true", {"registered nothing"}},
        {"___getTagValues('x')", "Error: invalid parameter for getTagValues", {}},
        {"___setTagValues(5)", "Error: invalid parameter for setTagValues", {}},
    };
    for (auto const& c : cases) {
        calls.clear();
        EXPECT_EQ(engine.evaluate("try { String(" + c.call + ") } catch (e) { String(e) }"), c.result) << c.call;
        if (c.received.empty()) {
            EXPECT_TRUE(calls.empty()) << c.call;
        } else if (c.received[0] == "registered nothing") {
            ASSERT_EQ(calls.size(), 1u) << c.call;
            EXPECT_TRUE(calls[0].empty()) << c.call;
        } else {
            ASSERT_EQ(calls.size(), 1u) << c.call;
            EXPECT_EQ(calls[0], c.received) << c.call;
        }
    }

    std::unordered_map<std::string, TagValue> written;
    // As the tag store does: unknown ids come back without value.
    engine.getTags = [](std::unordered_map<std::string, TagValue>& values) {
        for (auto& entry : values) entry.second = TagValue();
        values["3_0"] = TagValue("text");
        values["2_1"] = TagValue(1.5);
        values["1_0"] = TagValue(true);
        return true;
    };
    engine.setTags = [&](std::unordered_map<std::string, TagValue> const& values) {
        written = values;
        return true;
    };
    EXPECT_EQ(engine.evaluate("var tags = {'3_0': 0, '2_1': 0, '1_0': 0, 'unknown': 5};"
                              "___getTagValues(tags); JSON.stringify(tags)"),
              "{\"3_0\":\"text\",\"2_1\":1.5,\"1_0\":true}");
    engine.evaluate("___setTagValues({'2_1': 4, '3_0': 'x', '1_0': false, 'n': null})");
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written.at("2_1"), TagValue(4.0));
    EXPECT_EQ(written.at("3_0"), TagValue("x"));
    EXPECT_EQ(written.at("1_0"), TagValue(false));
    EXPECT_FALSE(written.at("n").hasValue);
}

}  // namespace
