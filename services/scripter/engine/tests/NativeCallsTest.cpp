/*
 * Tests the border between scripts and native C++ functions in both directions. Script arguments
 * become system call values, the callable may overwrite them, and what it wrote goes back into the
 * objects the script passed, while its result or exception becomes the script's result or error.
 * Most tests register a recording callable in an engine harness, evaluate a short script and
 * compare both what the script saw and what the callable received. Refusals are checked from both
 * sides too: the script gets an error it can catch and the callable is not reached. The last test
 * covers the natives for tags, which exchange single values, id lists and whole objects.
 */
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

using namespace OstrelIot::Scripter;
using OstrelIot::TagValue;
using OstrelIot::Scripter::Testing::EngineHarness;
using OstrelIot::Scripter::Testing::kGuardTickMicroseconds;
using OstrelIot::Scripter::Testing::kGuardTicks;

namespace {

// Puts the held type in front of the value, so that a test tells the number 12 from the text "12"
// and an int from a double.
std::string describe(SystemCallValue const& value) {
    if (!value) return "absent";
    // The lambda states its return type because std::visit needs the same one for every
    // alternative, and the bool branch alone would yield a character pointer.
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
    // Holds the last call only, as each call clears it first. A test that expects a refusal can
    // therefore rely on it staying empty.
    std::vector<std::string> received;
    SystemCallValue operator()(SystemCallValues& values) {
        received.clear();
        for (auto& value : values) {
            // Described before the overwriting, which would otherwise be all that is recorded.
            received.push_back(describe(value));
            value = SystemCallVariant{std::string("written")};
        }
        return SystemCallVariant{std::int32_t{7}};
    }
};

TEST(NativeCallsTest, SystemCallArgumentsAndOutParameters) {
    EngineHarness engine;
    Recorder recorder;
    // The lambda refers to the recorder instead of handing it over, so the call fills the very
    // object the test reads.
    engine.addSystemCall("Record", [&](SystemCallValues& values) { return recorder(values); });
    struct Case {
        std::string argument;
        std::string received;
        std::string afterwards;  // the argument after the call, as JSON
    };
    // An object with a value property passes that value and gets the written one back there; one
    // without it, like an array, arrives as absent and stays as it was. With {value: {value: 4}}
    // reading goes down to the 4, but writing replaces the outermost value. Whole numbers such as
    // 3 arrive as double. An empty third field means that the argument is not looked at
    // afterwards.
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
        // Declared with var, arg stays a global that the next evaluate can turn into JSON. The
        // recorder's int 7 reaches the script as an ordinary number.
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
    // Reading gives up on the circle and passes the argument as absent; the call itself still goes
    // through and returns 7.
    EXPECT_EQ(recorder.received[0], "absent");
}

TEST(NativeCallsTest, ResultsConvertAndFailuresBecomeScriptErrors) {
    EngineHarness engine;
    OstrelIot::Testing::LogCapture log;
    engine.addSystemCall("Nothing", [](SystemCallValues&) -> SystemCallValue { return std::nullopt; });
    engine.addSystemCall("Flag", [](SystemCallValues&) -> SystemCallValue { return SystemCallVariant{true}; });
    // An ordinary exception becomes an Error that the script can catch, with the exception's text
    // as its message.
    engine.addSystemCall("Fails", [](SystemCallValues&) -> SystemCallValue { throw std::runtime_error("boom"); });
    // This exception type is no script error: its number becomes the call's result, and its text
    // goes to the log together with the function's name.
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
    // 2 ** 30 - 2 characters are far past the limit of 2 ** 24, and the refusal comes before the
    // callable runs. The next call, with 2 ** 20 characters, is within it.
    EXPECT_TRUE(recorder.received.empty());
    EXPECT_EQ(engine.evaluate("Record('x'.repeat(1 << 20))"), "7");
    EXPECT_EQ(recorder.received.size(), 1u);
}

// Converting an argument runs the script's getters, toString methods,
// setters and proxy traps, which may call natives in turn: each call owns
// its arguments, so the inner calls leave the outer one's as they were.
TEST(NativeCallsTest, NativesCalledWhileAnotherConvertsItsArgumentsKeepTheirOwn) {
    struct Case {
        std::string what;
        std::string script;
        std::string result;
    };
    // In the first case the inner Len('ab') gives 2, so the getter returns "v2", and with 'xyz'
    // the outer call counts 2 + 3 = 5. In the setter case the outer call counts 'abc' and 'de' as
    // 5 and writes 5 back, although the setter's own call gives 4. In the nested case the
    // innermost getter gives "4", from 'end' and 'x'; the ones around it give "2", one digit plus
    // 'x', so the outermost call counts 1.
    Case const cases[] = {
        {"getter of an argument", "var o = {get value() { return 'v' + Len('ab'); }}; Len(o, 'xyz')", "5"},
        {"toString of a tag id",
         "var ids = []; for (let i = 0; i < 40; ++i) ids.push({toString() { return String(Len('a'.repeat(i))); }});"
         "___registerTagIds(ids)",
         "true"},
        {"setter of an out parameter",
         "var out = {set value(v) { Len('x', 'y', 'z', 'w'); this.v = v; }, get value() { return 'abc'; }};"
         "Len(out, 'de') + ' ' + out.v",
         "5 5"},
        {"proxy trap", "var p = new Proxy({value: 'abcd'}, {get(t, k) { Len('q'.repeat(50)); return t[k]; }}); Len(p)",
         "4"},
        {"nesting forty deep",
         "function deep(n) { return n == 0 ? 'end' : {get value() { return String(Len(deep(n - 1), 'x')); }}; }"
         "Len(deep(40))",
         "1"},
    };
    for (auto const& c : cases) {
        // A new engine for each case, so that globals and natives of one script do not carry over
        // into the next.
        EngineHarness engine;
        std::vector<std::string> texts;
        // The total length of the texts; the id list's texts are recorded.
        engine.addSystemCall("Len", [](SystemCallValues& values) -> SystemCallValue {
            double total = 0;
            for (auto& value : values) {
                if (value && std::holds_alternative<std::string>(*value)) {
                    total += static_cast<double>(std::get<std::string>(*value).size());
                }
            }
            // Overwriting the texts with numbers is what makes shared arguments show: an outer
            // call whose texts an inner one had replaced would find no text to count there and
            // give a smaller total.
            for (auto& value : values) value = SystemCallVariant{total};
            return SystemCallVariant{total};
        });
        engine.functions.registerFunction(
            engine.interop.createRegisterTagIds([&](SystemCallValues& values) -> SystemCallValue {
                // Relies on every id arriving as text; std::get would throw for another type or
                // for an absent value's content.
                for (auto const& value : values) texts.push_back(std::get<std::string>(*value));
                return SystemCallVariant{true};
            }));
        EXPECT_EQ(engine.evaluate(c.script), c.result) << c.what;
        // The check is tied to the wording of the case above: if one is changed without the other,
        // the ids are no longer compared. Id i is the text of Len of i characters, so the list has
        // to read "0" to "39" in order.
        if (c.what == "toString of a tag id") {
            ASSERT_EQ(texts.size(), 40u);
            for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], std::to_string(i));
        }
    }
}

// What one call takes is bounded in total, refused before it is held: the
// elements of a list, the arguments and the characters of all texts.
TEST(NativeCallsTest, ACallsArgumentsAreBoundedInTotal) {
    EngineHarness engine;
    Recorder recorder;
    std::size_t registered = 0;
    engine.addSystemCall("Record", [&](SystemCallValues& values) { return recorder(values); });
    engine.functions.registerFunction(engine.interop.createRegisterTagIds([&](SystemCallValues& values) {
        registered = values.size();
        return SystemCallValue{SystemCallVariant{true}};
    }));
    engine.interop.registerSetTagValues();
    bool written = false;
    // The assignment is also the return value, so one expression notes the call and reports
    // success.
    engine.setTags = [&](std::unordered_map<std::string, TagValue> const&) { return written = true; };
    struct Case {
        std::string call;
        std::string error;
    };
    // The bounds are 65536 elements and 16777216 characters for a whole call. Three texts of
    // 6291456 characters each fit alone, but together make 18874368; that one of them sits in a
    // value property does not exempt it. Of the texts with 1048576 characters, 16 would fill the
    // bound exactly and the 17th passes it. Arrays are measured by their length, so holes count as
    // elements.
    Case const cases[] = {
        {"var a = []; a.length = 2e7; ___registerTagIds(a)",
         "Error: a list of 20000000 elements is longer than the 65536 a native function takes"},
        {"Record.apply(null, new Array(70000))",
         "Error: a list of 70000 elements is longer than the 65536 a native function takes"},
        {"var t = 'x'.repeat(6 << 20); Record(t, t, {value: t})",
         "Error: the texts of a call are longer than the 16777216 characters a native function takes"},
        {"var t = 'y'.repeat(1 << 20); ___registerTagIds(new Array(17).fill(t))",
         "Error: the texts of a call are longer than the 16777216 characters a native function takes"},
        {"var o = {}; for (var i = 0; i < 70000; ++i) o['1_' + i] = 0; ___setTagValues(o)",
         "Error: a list of 70000 elements is longer than the 65536 a native function takes"},
        // Counted by their length before an element is listed: listing the
        // elements of a typed array of 30 MB took some 240 MB of ids.
        {"___setTagValues(new Uint8Array(30e6))",
         "Error: a list of 30000000 elements is longer than the 65536 a native function takes"},
        {"___setTagValues(new Float64Array(70000))",
         "Error: a list of 70000 elements is longer than the 65536 a native function takes"},
        {"___setTagValues(new String('s'.repeat(70000)))",
         "Error: a list of 70000 elements is longer than the 65536 a native function takes"},
        {"var a = []; a.length = 2e7; a[5] = 1; ___setTagValues(a)",
         "Error: a list of 20000000 elements is longer than the 65536 a native function takes"},
    };
    auto const residentBytes = [](std::string_view key) { return OstrelIot::Testing::statusMegabytes(key) * 1e6; };
    for (auto const& c : cases) {
        recorder.received.clear();
        registered = 0;
        double const residentBefore = residentBytes("VmRSS:");
        // Sets the peak back, so that what an earlier case used is not held against this one.
        // Where that fails, or heap figures mean nothing in this build, the memory check is left
        // out and the error text is still compared.
        bool const peakReset = OstrelIot::Testing::resetResidentPeak();
        EXPECT_EQ(engine.evaluate("try { " + c.call + "; 'taken' } catch (e) { String(e) }"), c.error) << c.call;
        // Beside what the script itself made (30 MB at most).
        if (peakReset && OstrelIot::Testing::HEAP_FIGURES) {
            // The peak is compared, not the present size, because memory taken and given back
            // during the call would no longer show afterwards.
            EXPECT_LT(residentBytes("VmHWM:") - residentBefore, 96e6) << c.call;
        }
        EXPECT_TRUE(recorder.received.empty()) << c.call;
        EXPECT_EQ(registered, 0u) << c.call;
        // Not set back between the cases, as none of them may reach the tag store.
        EXPECT_FALSE(written) << c.call;
    }
    // Up to the bounds a call takes what it is given.
    EXPECT_EQ(engine.evaluate("var a = []; a.length = 65536; ___registerTagIds(a)"), "true");
    // Exactly at the bound, and the holes of the empty array are handed over as elements too.
    EXPECT_EQ(registered, 65536u);
    // Twice 8388608 characters is exactly 16777216, the last total that is accepted.
    EXPECT_EQ(engine.evaluate("var t = 'x'.repeat(8 << 20); Record(t, t)"), "7");
    EXPECT_EQ(recorder.received.size(), 2u);
}

// What a call's texts take outside the engine counts with its heap while
// the call holds them: a text of 6 million characters that take three bytes
// each ends the run at a heap limit of 16 MiB.
TEST(NativeCallsTest, ACallsTextsCountWithTheHeapLimit) {
    EngineHarness engine(EngineLimits{std::size_t{16} << 20});
    OstrelIot::Testing::LogCapture log;
    Recorder recorder;
    engine.addSystemCall("Record", [&](SystemCallValues& values) { return recorder(values); });
    // 6 million characters are within the bound for texts, but as UTF-8 they take 18000000 bytes,
    // more than the heap limit of 16777216. The script's own catch does not get to answer: the
    // result is the abort, not a text starting with "caught".
    EXPECT_EQ(engine.evaluate("try { Record('\u20ac'.repeat(6e6)); 'taken' } catch (e) { 'caught ' + e }"),
              "Error: script aborted by heap limit");
    EXPECT_TRUE(recorder.received.empty());
    EXPECT_TRUE(log.contains("passed its limit of 16777216 bytes")) << log.dump();
    // Once the call has ended, what it held no longer counts.
    EXPECT_EQ(engine.evaluate("Record('\u20ac'.repeat(1e6))"), "7");
    EXPECT_LT(engine.interop.heapBytes(), std::size_t{16} << 20);
}

// A thrown value is the script's: its text is cut for the log, and an
// object whose toString never returns meets the loop guard, also after the
// run that threw it has ended.
TEST(NativeCallsTest, ErrorTextsAreCutAndGuarded) {
    EngineHarness engine;
    engine.interop.initStopInfiniteContext(kGuardTickMicroseconds, kGuardTicks);
    struct Case {
        std::string script;
        std::size_t longest;
    };
    // An upper bound of 0 means the text must be empty, which is what is left when toString is
    // stopped by the guard. The other two may give at most 400 bytes, whether the long text was
    // thrown itself or comes from toString.
    Case const cases[] = {
        {"throw 'x'.repeat(1 << 24)", 400},
        {"throw {toString() { for (;;) {} }}", 0},
        {"throw {toString() { return 'y'.repeat(1 << 20); }}", 400},
    };
    for (auto const& c : cases) {
        auto parsed = engine.interop.parse(c.script, ParseKind::Script);
        auto result = engine.interop.run(parsed);
        ASSERT_TRUE(result.isError()) << c.script;
        // For the thrown objects, toString runs here, after the run has returned, so the guard has
        // to cover this call as well.
        auto const text = engine.interop.getErrorText(result);
        EXPECT_LE(text.size(), c.longest) << c.script;
    }
    // Being stopped by the guard must not leave the engine in a state that ends the next script
    // too.
    EXPECT_EQ(engine.evaluate("'still ' + 'runs'"), "still runs");
}

TEST(NativeCallsTest, WithoutAScriptContextNativesFail) {
    EngineHarness engine;
    engine.addSystemCall("Any", [](SystemCallValues&) -> SystemCallValue { return std::nullopt; });
    engine.interop.registerGetTagValues();
    // Takes away the context that natives look up when called. They are still registered, so the
    // script finds them and gets the failure as an error it can catch.
    engine.interop.initDataManager(nullptr, nullptr);
    EXPECT_EQ(engine.evaluate("try { Any(); } catch (e) { String(e) }"),
              "Error: native function call context not found");
    EXPECT_EQ(engine.evaluate("try { ___getTagValues({}); } catch (e) { String(e) }"),
              "Error: native function call context not found");
}

TEST(NativeCallsTest, TagNatives) {
    EngineHarness engine;
    // One entry for each time the callable is reached, holding the described arguments of that
    // call.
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
    // Ids are turned into text, so 12 arrives as "text 12", while an object given as the value to
    // set is refused. A wrong count of arguments is an error before the callable is reached. A
    // non-list given to ___registerTagIds is no error: the callable is reached with no ids, marked
    // here by "registered nothing" to tell it from an empty list, which means not reached.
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
        // Clears what the script had in its object, so an id the store does not know cannot keep
        // its old value as if it had been read.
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
    // The values go back into the object that was passed. The property 'unknown' held 5 and is
    // missing from the JSON, as it came back without a value; the others keep the order in which
    // the script wrote them.
    EXPECT_EQ(engine.evaluate("var tags = {'3_0': 0, '2_1': 0, '1_0': 0, 'unknown': 5};"
                              "___getTagValues(tags); JSON.stringify(tags)"),
              "{\"3_0\":\"text\",\"2_1\":1.5,\"1_0\":true}");
    engine.evaluate("___setTagValues({'2_1': 4, '3_0': 'x', '1_0': false, 'n': null})");
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written.at("2_1"), TagValue(4.0));
    EXPECT_EQ(written.at("3_0"), TagValue("x"));
    EXPECT_EQ(written.at("1_0"), TagValue(false));
    // A null in the script is handed on as an entry without a value and not dropped, which is why
    // four entries are expected above.
    EXPECT_FALSE(written.at("n").hasValue);
}

}  // namespace
