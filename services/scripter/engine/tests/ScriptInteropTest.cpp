#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

using namespace OstrelIot::Scripter;
using OstrelIot::Scripter::Testing::EngineHarness;
using OstrelIot::Scripter::Testing::kGuardTickMicroseconds;
using OstrelIot::Scripter::Testing::kGuardTicks;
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
    EXPECT_EQ(engine.interop.getErrorText(engine.interop.runFnc(illFunction, {})),
              "Error: ill UTF8 source code format");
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
    engine.interop.initStopInfiniteContext(kGuardTickMicroseconds, kGuardTicks);
    EXPECT_EQ(engine.evaluate("Promise.resolve().then(() => { for (;;) {} }); 'queued'"),
              "Error: script aborted by infinite detection");
}

// A run's promise reactions are the run's: the guard counts them with it,
// an abort or a stop ends the run and what waits in its queue, and a run
// that fails takes its reactions with it. The engine's own queue ran every
// reaction to its end whatever stopped the one before, each with the guard
// counted afresh: 20 looping reactions took 20 guard periods, a chain that
// doubled itself never ended, and a failed run's reactions ran in the next.
TEST(ScriptGuardTest, PromiseReactionsEndWithTheirRun) {
    struct Case {
        std::string what;
        std::string script;
        std::string outcome;
        // How many reactions began ("ran"), at least and at most: on a
        // loaded machine the guard may end a run before its first reaction.
        int least;
        int most;
    };
    Case const cases[] = {
        {"20 looping reactions",
         "var ran = 0; for (let i = 0; i < 20; ++i) Promise.resolve().then(() => { ++ran; for (;;) {} }); 'queued'",
         "Error: script aborted by infinite detection", 0, 1},
        {"a chain that doubles itself",
         "var ran = 0; function grow() { ++ran; for (let i = 0; i < 1e5; ++i) {} "
         "Promise.resolve().then(grow); Promise.resolve().then(grow); } grow(); 'queued'",
         "Error: script aborted by infinite detection", 0, 1 << 30},
        {"a run that fails after queueing a reaction",
         "var ran = 0; Promise.resolve().then(() => { ++ran; }); throw new Error('failed')", "Error: failed", 0, 0},
        {"a run the guard aborts after queueing a reaction",
         "var ran = 0; Promise.resolve().then(() => { ++ran; }); for (;;) {}",
         "Error: script aborted by infinite detection", 0, 0},
        {"reactions that throw",
         "var ran = 0; for (let i = 0; i < 3; ++i) Promise.reject(1).catch(() => { ++ran; throw 2; }); 'ok'", "ok",
         3, 3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness engine;
        engine.interop.initStopInfiniteContext(kGuardTickMicroseconds, kGuardTicks);
        EXPECT_EQ(engine.evaluate(c.script), c.outcome);
        // Nothing of the run is left to run in the next one.
        auto const ran = engine.evaluate("ran");
        EXPECT_EQ(engine.evaluate("'next run'"), "next run");
        EXPECT_EQ(engine.evaluate("ran"), ran);
        EXPECT_GE(std::stoi(ran), c.least);
        EXPECT_LE(std::stoi(ran), c.most);
    }
}

// A hold of the engine (a stop of the service) ends a run whose reactions
// are draining at the next reaction, not after the last of thousands.
TEST(ScriptGuardTest, AHoldEndsADrainingQueueOfReactions) {
    EngineHarness engine;
    engine.addSystemCall("hold", [&](SystemCallValues&) -> SystemCallValue {
        engine.interop.holdRuns();
        return std::nullopt;
    });
    auto const outcome = engine.evaluate(
        "var ran = 0; for (let i = 0; i < 3000; ++i) "
        "Promise.resolve().then(() => { if (++ran === 10) hold(); }); 'queued'");
    EXPECT_NE(outcome, "queued");
    engine.interop.beginShutdownRuns();
    EXPECT_EQ(engine.evaluate("ran"), "10");
}

TEST(ScriptInteropTest, DeepRecursionIsAnErrorNotACrash) {
    EngineHarness engine;
    auto text = engine.evaluate("function f(n) { return f(n + 1) + 1; } f(0)");
    EXPECT_THAT(text, testing::HasSubstr("InternalError: too much recursion"));
    EXPECT_EQ(engine.evaluate("1 + 1"), "2");
}

// The loop guard: the watchdog gives a run a tick for every `frequency`
// microseconds of CPU time of the engine's thread, and a run is aborted at
// the (limit + 1)-th tick.
TEST(ScriptGuardTest, AbortsAnEndlessLoopThatNoScriptCanCatch) {
    EngineHarness engine;
    LogCapture log;
    engine.interop.initStopInfiniteContext(kGuardTickMicroseconds, kGuardTicks);
    auto const text = engine.evaluate("try { for (;;) {} } catch (e) { 'caught' }");
    EXPECT_EQ(text, "Error: script aborted by infinite detection");
    EXPECT_EQ(log.count("scripter: infinite script abort done"), 1u) << log.dump();
    // The count is not looked at here: turning the result into text is a
    // run of its own, which the watchdog may tick on a loaded machine. That
    // every run counts from zero is the next test's.
    EXPECT_EQ(engine.evaluate("'still usable'"), "still usable");
}

// Turning an error into text runs its toString, under the guards like any
// run. When the guard ends that run (an endless toString, or a heap still
// past its limit with what the stopped run kept), the text is the one the
// engine recorded for the error, not nothing.
TEST(ScriptGuardTest, AnErrorWhoseConversionIsStoppedGivesTheTextTheEngineRecorded) {
    EngineHarness engine;
    LogCapture log;
    engine.interop.initStopInfiniteContext(kGuardTickMicroseconds, kGuardTicks);
    std::string const endless = "var e = new RangeError('boom'); e.toString = function () { for (;;) {} }; ";
    for (auto const* statement : {"e", "throw e"}) {
        SCOPED_TRACE(statement);
        EXPECT_EQ(engine.evaluate(endless + statement), "RangeError: boom");
    }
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

// Time a run spends waiting (for a blocking call, or for the processor on a
// busy machine) is no time it loops: it does not count against the guard.
TEST(ScriptGuardTest, WaitingInACallDoesNotCountAgainstTheGuard) {
    EngineHarness engine;
    // A budget of 50 ms of computing, a twentieth of the run's waiting. Not
    // less: on a loaded machine the system charges a thread up to about a
    // millisecond of processor time per wait (measured: 0.2-0.7 ms for two
    // plain sleeps at load 30), which no guard can tell from computing.
    engine.interop.initStopInfiniteContext(5000, 9);
    engine.addSystemCall("blockingCall", [](SystemCallValues&) -> SystemCallValue {
        // Stands for a call that waits on another service.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return std::nullopt;
    });
    EXPECT_EQ(engine.evaluate("blockingCall(); blockingCall(); blockingCall(); blockingCall(); 'done'"), "done");
    EXPECT_EQ(engine.evaluate("for (;;) {}"), "Error: script aborted by infinite detection");
}

TEST(ScriptGuardTest, AScriptPastTheHeapLimitIsStoppedAndTheEngineStaysUsable) {
    EngineHarness engine(EngineLimits{std::size_t{32} << 20});
    LogCapture log;
    auto const text = engine.evaluate(
        "(function () { var kept = []; for (let i = 0;; ++i) { try { kept.push('x'.repeat(4096) + i); } catch (e) {} } "
        "})()");
    EXPECT_EQ(text, "Error: script aborted by heap limit");
    EXPECT_TRUE(log.contains("limit of")) << log.dump();
    EXPECT_EQ(engine.evaluate("'usable'"), "usable");
}

// The contents of typed arrays lie outside the engine's collected heap; the
// engine counts them, and so does the limit.
TEST(ScriptGuardTest, AScriptWhoseMemoryGrowsPastTheLimitIsStopped) {
    EngineHarness engine(EngineLimits{std::size_t{32} << 20});
    LogCapture log;
    auto const text =
        engine.evaluate("(function () { var kept = []; for (;;) kept.push(new Uint8Array(1 << 20).fill(1)); })()");
    EXPECT_EQ(text, "Error: script aborted by heap limit");
    EXPECT_TRUE(log.contains("scripter: script stopped:")) << log.dump();
    EXPECT_EQ(engine.evaluate("'usable'"), "usable");
}

// The heap is the engine's own: its collected heap and what its things hold
// beside it, as the engine counts them. One statement that makes a thing
// past the limit ends the run with the heap error, whether the engine
// refuses the allocation (objects in its collected heap) or sees it at its
// next look (a text's contents, array elements, a buffer that is not even
// touched yet). A thing the run keeps counts until it is let go.
TEST(ScriptGuardTest, OneStatementPastTheHeapLimitEndsTheRun) {
    EngineHarness engine(EngineLimits{std::size_t{32} << 20});
    LogCapture log;
    std::string const statements[] = {
        "globalThis.kept = Array.from({ length: 2e6 }, (_, i) => ({ i }))",
        "(globalThis.kept = 'x'.repeat(48 << 20)).indexOf('y')",
        "globalThis.kept = new Array(6 << 20).fill(1.5)",
        "globalThis.kept = new ArrayBuffer(48 << 20)",
        "try { globalThis.kept = new Uint8Array(48 << 20).fill(1) } catch (e) { 'caught' }",
    };
    for (auto const& statement : statements) {
        SCOPED_TRACE(statement);
        EXPECT_EQ(engine.evaluate(statement + "; 'not stopped'"), "Error: script aborted by heap limit");
        EXPECT_EQ(engine.evaluate("delete globalThis.kept; 'usable'"), "usable");
        EXPECT_LT(engine.interop.heapBytes(), std::size_t{32} << 20);
    }
    // At least one line each: the run that turns the stopped run's error
    // into text may be stopped too while the run's things are still kept.
    EXPECT_GE(log.count("scripter: script stopped:"), std::size(statements)) << log.dump();
}

// What a script can make the process hold, at the engine's default limit,
// run after run as a cyclic task runs it: a script that keeps one buffer
// and makes the next in each run (the old one is garbage from the moment
// it is let go), and one whose buffers grow within a run. Its heap, as the
// engine counts it and as the process holds it, stays within the 64 MB any
// one script may take; one that passes the limit ends with the heap error
// as ever, and the engine stays usable.
TEST(ScriptGuardTest, AScriptThatRemakesOrGrowsItsBuffersStaysWithinItsBound) {
    // Large blocks go back to the system when freed, as in the program.
    OstrelIot::limitHeapArenas();
    auto const limit = EngineLimits{}.heapLimitBytes;
    constexpr double bound = 64e6;
    std::string const remake =
        "keep = null; const a = new Float64Array(bytes / 8); for (let i = 0; i < a.length; i += 512) a[i] = i; "
        "Sample(); keep = a;";
    struct Case {
        std::string what;
        std::string body;
        std::size_t bytes;
        std::string outcome;
    };
    Case const cases[] = {
        {"a buffer of 56 MB remade", remake, 56'000'000, "Error: script aborted by heap limit"},
        {"a buffer of three quarters of the limit remade", remake, limit / 4 * 3, "done"},
        {"buffers of 1 MiB kept until the limit stops them",
         "const kept = []; for (;;) { const b = new Uint8Array(1 << 20); "
         "for (let i = 0; i < b.length; i += 4096) b[i] = 1; kept.push(b); Sample(); }",
         0, "Error: script aborted by heap limit"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EngineHarness engine;
        LogCapture log;
        std::size_t heapPeak = 0;
        engine.addSystemCall("Sample", [&](SystemCallValues&) -> SystemCallValue {
            heapPeak = std::max(heapPeak, engine.interop.heapBytes());
            return std::nullopt;
        });
        auto const run = engine.interop.run(engine.interop.parse(
            "var keep = null; (function (bytes) { " + c.body + " return 'done'; })", ParseKind::Script));
        ASSERT_FALSE(run.isError()) << engine.interop.getErrorText(run);
        auto const residentBytes = [](std::string_view key) {
            return OstrelIot::Testing::statusMegabytes(key) * (1 << 20);
        };
        double const residentBefore = residentBytes("VmRSS:");
        ASSERT_TRUE(OstrelIot::Testing::resetResidentPeak());
        std::vector<std::string> outcomes;
        for (int i = 0; i < 10; ++i) {
            outcomes.push_back(engine.interop.valueToString(engine.interop.runFnc(run, {std::to_string(c.bytes)})));
            heapPeak = std::max(heapPeak, engine.interop.heapBytes());
        }
        EXPECT_THAT(outcomes, ::testing::Each(c.outcome));
        double const residentGrowth = residentBytes("VmHWM:") - residentBefore;
        EXPECT_LT(static_cast<double>(heapPeak), bound);
        // A sanitizer's allocator keeps freed blocks: the process's figure
        // says nothing there.
        if (OstrelIot::Testing::HEAP_FIGURES) {
            EXPECT_LT(residentGrowth, bound);
        }
        if (c.outcome != "done") {
            EXPECT_TRUE(log.contains("scripter: script stopped:")) << log.dump();
        }
        EXPECT_EQ(engine.evaluate("keep = null; 'usable'"), "usable");
    }
}

// Calls with long texts, as operators' function calls bring them, leave
// their copies in the engine as garbage: the engine collects it long before
// it nears the heap limit, whatever the texts' path (an argument, the text a
// script parses from it, a native's argument).
TEST(ScriptGuardTest, GarbageOfCallsWithLongTextsIsCollectedWellBelowTheHeapLimit) {
    EngineHarness engine;
    std::size_t received = 0;
    engine.addSystemCall("Keep", [&](SystemCallValues& values) -> SystemCallValue {
        received += std::get<std::string>(values.at(0).value()).size();
        return std::nullopt;
    });
    auto const function = engine.interop.run(engine.interop.parse(
        "(function (id, call) { const request = JSON.parse(call); Keep(String(request.parameters[0])); return id; })",
        ParseKind::Script));
    ASSERT_FALSE(function.isError()) << engine.interop.getErrorText(function);
    std::string const call =
        R"({"moduleName":"Counter","functionName":"nameBatch","parameters":[")" + std::string(500'000, 'q') + R"("]})";
    constexpr int calls = 2000;
    std::size_t peak = 0;
    for (int i = 0; i < calls; ++i) {
        auto const result = engine.interop.runFnc(function, {std::to_string(i), call});
        ASSERT_EQ(engine.interop.valueToString(result), std::to_string(i));
        peak = std::max(peak, engine.interop.heapBytes());
    }
    EXPECT_EQ(received, std::size_t{500'000} * calls);
    // 500 MB of texts went through an engine of 64 MiB; it collected them
    // before its heap took a quarter of that.
    EXPECT_LT(peak, std::size_t{16} << 20);
}

// Memory the process holds outside the engine (another service's, or a
// native call's) is no script's: it does not stop a run.
TEST(ScriptGuardTest, MemoryOutsideTheEngineDoesNotCountAgainstTheHeapLimit) {
    EngineHarness engine(EngineLimits{std::size_t{32} << 20});
    std::vector<char> elsewhere;
    engine.addSystemCall("growElsewhere", [&](SystemCallValues&) -> SystemCallValue {
        elsewhere.assign(std::size_t{128} << 20, 1);
        return std::nullopt;
    });
    // Long enough for several looks at the memory.
    EXPECT_EQ(engine.evaluate("growElsewhere(); let x = 0; for (let i = 0; i < 3e8; ++i) x += i % 7; 'done'"), "done");
    EXPECT_EQ(elsewhere.size(), std::size_t{128} << 20);
}

}  // namespace
