#include "ScriptTestSupport.hpp"

#include "ostrel/testing/LogCapture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace OstrelIot::Scripter;
using OstrelIot::Scripter::Testing::EngineHarness;
using OstrelIot::Testing::LogCapture;

namespace {

TEST(ScriptInteropTest, RunsScriptsAndReportsErrorsByKind) {
    EngineHarness engine;
    EXPECT_EQ(engine.evaluate("var a = 20; a + 22"), "42");
    struct Case {
        std::string source;
        ScriptErrorKind kind;
        std::string text;
    };
    Case const cases[] = {
        {"throw new Error('plain')", ScriptErrorKind::Common, "Error: plain"},
        {"throw 5", ScriptErrorKind::Common, "5"},
        {"throw new EvalError('e')", ScriptErrorKind::Eval, "EvalError: e"},
        {"new Array(-1)", ScriptErrorKind::Range, "RangeError: invalid array length"},
        {"notDeclared + 1", ScriptErrorKind::Reference, "ReferenceError: notDeclared is not defined"},
        {"null.x", ScriptErrorKind::Type, "TypeError: null has no properties"},
        {"decodeURI('%')", ScriptErrorKind::URI, "URIError: malformed URI sequence"},
    };
    for (auto const& c : cases) {
        auto parsed = engine.interop.parse(c.source, ParseKind::Script);
        auto result = engine.interop.run(parsed);
        ASSERT_TRUE(result.isError()) << c.source;
        EXPECT_EQ(engine.interop.getErrorCode(result), c.kind) << c.source;
        EXPECT_EQ(engine.interop.getErrorText(result), c.text) << c.source;
    }
}

TEST(ScriptInteropTest, ParseErrorsAreLoggedAndIllUtf8IsRefused) {
    EngineHarness engine;
    LogCapture log;
    auto broken = engine.interop.parse("var = ;", ParseKind::Script);
    ASSERT_TRUE(broken.isError());
    EXPECT_EQ(engine.interop.getErrorCode(broken), ScriptErrorKind::Syntax);
    EXPECT_TRUE(log.contains("scripter: parsing error SyntaxError:")) << log.dump();

    auto ill = engine.interop.parse("var a = '\xC3';", ParseKind::Module);
    ASSERT_TRUE(ill.isError());
    EXPECT_EQ(engine.interop.getErrorText(ill), "Error: ill UTF8 source code format");
    auto illFunction = engine.interop.parseFnc("return 1;", "a\xFF");
    EXPECT_EQ(engine.interop.getErrorText(illFunction), "Error: ill UTF8 source code format");
    // Running what failed to parse gives that failure again.
    EXPECT_EQ(engine.interop.getErrorText(engine.interop.run(ill)), "Error: ill UTF8 source code format");
    EXPECT_EQ(engine.interop.getErrorText(engine.interop.runFnc(illFunction, {})), "Error: ill UTF8 source code format");
}

TEST(ScriptInteropTest, ParsedFunctionsTakeTextArguments) {
    EngineHarness engine;
    auto function = engine.interop.parseFnc("return typeof a + ':' + a + b;", "a, b");
    ASSERT_FALSE(function.isError()) << engine.interop.getErrorText(function);
    auto result = engine.interop.runFnc(function, {"1", "ä"});
    EXPECT_EQ(engine.interop.valueToString(result), "string:1ä");
    auto thrower = engine.interop.parseFnc("throw new TypeError(x);", "x");
    auto error = engine.interop.runFnc(thrower, {"bad"});
    EXPECT_EQ(engine.interop.getErrorText(error), "TypeError: bad");
}

TEST(ScriptInteropTest, ObjectsPropertiesAndGlobals) {
    EngineHarness engine;
    auto object = engine.interop.createEmptyObject();
    auto text = engine.interop.parseFnc("return 'v';", "");
    auto value = engine.interop.runFnc(text, {});
    ASSERT_TRUE(engine.interop.setProperty(object, "k", value));
    ASSERT_TRUE(engine.interop.setGlobalProperty("holder", object));
    EXPECT_EQ(engine.evaluate("holder.k"), "v");
    auto read = engine.interop.getProperty(engine.interop.getGlobalProperty("holder"), "k");
    EXPECT_EQ(engine.interop.valueToString(read), "v");
}

TEST(ScriptInteropTest, ValuesOutlivingTheirEngineAreHarmless) {
    ScriptValue kept;
    {
        EngineHarness engine;
        kept = engine.interop.createEmptyObject();
    }
    EXPECT_FALSE(kept.empty());
}

TEST(ScriptInteropTest, EachThreadHasItsOwnEngine) {
    std::string fromThread;
    std::thread worker([&] {
        EngineHarness engine;
        fromThread = engine.evaluate("'worker ' + (6 * 7)");
    });
    EngineHarness engine;
    EXPECT_EQ(engine.evaluate("'main ' + (6 * 7)"), "main 42");
    worker.join();
    EXPECT_EQ(fromThread, "worker 42");
}

TEST(ScriptInteropTest, PromiseReactionsRunWithinTheRun) {
    EngineHarness engine;
    EXPECT_EQ(engine.evaluate("var seen = []; Promise.resolve(1).then(v => seen.push(v));"
                              "(async () => { await null; seen.push(2); })(); seen.length"),
              "0");
    EXPECT_EQ(engine.evaluate("seen.join()"), "1,2");
    engine.interop.initStopInfiniteContext(1000, 3);
    EXPECT_EQ(engine.evaluate("Promise.resolve().then(() => { for (;;) {} }); 'queued'"),
              "Error: script aborted by infinite detection");
}

TEST(ScriptInteropTest, DeepRecursionIsAnErrorNotACrash) {
    EngineHarness engine;
    auto text = engine.evaluate("function f(n) { return f(n + 1) + 1; } f(0)");
    EXPECT_THAT(text, testing::HasSubstr("InternalError: too much recursion"));
    EXPECT_EQ(engine.evaluate("1 + 1"), "2");
}

// The loop guard: the watchdog ticks every `frequency` microseconds of run
// time, and a run is aborted at the (limit + 1)-th tick.
TEST(ScriptGuardTest, AbortsAnEndlessLoopThatNoScriptCanCatch) {
    EngineHarness engine;
    LogCapture log;
    engine.interop.initStopInfiniteContext(1000, 3);
    auto const text = engine.evaluate("try { for (;;) {} } catch (e) { 'caught' }");
    EXPECT_EQ(text, "Error: script aborted by infinite detection");
    EXPECT_EQ(log.count("scripter: infinite script abort done"), 1u) << log.dump();
    EXPECT_EQ(engine.interop.infiniteCounter(), 0);
    EXPECT_EQ(engine.evaluate("'still usable'"), "still usable");
}

TEST(ScriptGuardTest, CountsFromZeroInEveryRun) {
    EngineHarness engine;
    // No watchdog tick in this test: the script asks for each guard callback
    // itself, so the count is exact.
    engine.interop.initStopInfiniteContext(4'000'000'000u, 2);
    engine.addSystemCall("check", [&](SystemCallValues&) -> SystemCallValue {
        engine.interop.requestGuardCheck();
        return std::nullopt;
    });
    std::string const twoChecks =
        "function spin() { for (let i = 0; i < 100; ++i) {} }\n"
        "check(); spin(); check(); spin(); 'done'";
    EXPECT_EQ(engine.evaluate(twoChecks), "done");
    EXPECT_EQ(engine.interop.infiniteCounter(), 2);
    EXPECT_EQ(engine.evaluate(twoChecks), "done");
    EXPECT_EQ(engine.evaluate(twoChecks + "; check(); spin(); 'not reached'"),
              "Error: script aborted by infinite detection");
    EXPECT_EQ(engine.evaluate(twoChecks), "done");

    engine.interop.initStopInfiniteContext(4'000'000'000u, 0);
    EXPECT_EQ(engine.evaluate("check(); spin(); 'not reached'"), "Error: script aborted by infinite detection");
    engine.interop.resetStopInfiniteContext();
    EXPECT_EQ(engine.evaluate("check(); spin(); check(); spin(); check(); spin(); 'unguarded'"), "unguarded");
}

TEST(ScriptGuardTest, AScriptPastTheHeapLimitIsStoppedAndTheEngineStaysUsable) {
    EngineHarness engine(EngineLimits{std::size_t{32} << 20});
    LogCapture log;
    auto const text = engine.evaluate(
        "(function () { var kept = []; for (let i = 0;; ++i) { try { kept.push('x'.repeat(4096) + i); } catch (e) {} } })()");
    EXPECT_EQ(text, "Error: script aborted by heap limit");
    EXPECT_TRUE(log.contains("limit of")) << log.dump();
    EXPECT_EQ(engine.evaluate("'usable'"), "usable");
}

// Memory outside the engine's collected heap (the contents of typed
// arrays) is watched through the process's resident size.
TEST(ScriptGuardTest, AScriptWhoseMemoryGrowsPastTheLimitIsStopped) {
    EngineHarness engine(EngineLimits{std::size_t{32} << 20});
    LogCapture log;
    auto const text = engine.evaluate(
        "(function () { var kept = []; for (;;) kept.push(new Uint8Array(1 << 20).fill(1)); })()");
    EXPECT_EQ(text, "Error: script aborted by heap limit");
    EXPECT_TRUE(log.contains("scripter: script stopped:")) << log.dump();
    EXPECT_EQ(engine.evaluate("'usable'"), "usable");
}

}  // namespace
