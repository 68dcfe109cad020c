// Attacks by a script on the running ostrel-iot program: what a project's
// script, or an operator's call of one, can make the script engine do. After
// each attack the process still runs, the engine still runs scripts, and the
// process's resident memory stayed within a fixed bound of where it started.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::writeTextFile;

namespace {

// How far the resident memory may grow during one attack.
constexpr long RESIDENT_BOUND_KIB = 64 * 1024;

// The attacks, each a function of one script module that an operator's
// screen calls; "mark" shows that the engine runs scripts afterwards.
constexpr char const* HOSTILE_MODULE =
    "let system = null;\n"
    "let tags = {};\n"
    "export function ___constructor(systemCalls, clearRequire) { system = systemCalls; }\n"
    "export function ___getUsedTags() { return { '2_16_0': null }; }\n"
    "export function ___setUsedTags(current) { tags = current; }\n"
    "export function ___getUsedVars() { return {}; }\n"
    "export function ___resetScriptValues() {}\n"
    "export function ___program() {}\n"
    "export function getterCallsNative() {\n"
    "    for (let i = 0; i < 100; ++i) {\n"
    "        const o = { get value() { return system.Length('ab'); } };\n"
    "        system.Length(o);\n"
    "    }\n"
    "}\n"
    "export function toStringCallsNative() {\n"
    "    for (let i = 0; i < 100; ++i) {\n"
    "        ___registerTagIds([{ toString() { return String(___systemCalls.Length('ab')); } }]);\n"
    "    }\n"
    "}\n"
    "export function setterCallsNative() {\n"
    "    for (let i = 0; i < 100; ++i) {\n"
    "        const out = { get value() { return 'abc'; }, set value(v) { system.StringTrim({ value: ' x ' }, 3); } };\n"
    "        system.StringToUpper(out);\n"
    "    }\n"
    "}\n"
    "export function sparseTagIds() { const a = []; a.length = 2e7; ___registerTagIds(a); }\n"
    "export function longTexts() {\n"
    "    const t = 'x'.repeat(1 << 24);\n"
    "    system.Length(...new Array(60).fill(t));\n"
    "}\n"
    "export function pictureChanges() { for (;;) system.ChangePicture(0, 2); }\n"
    "export function tagWrites() { const t = 'w'.repeat(65536); for (;;) ___setTagValue('3_0_0', t); }\n"
    "let kept = null;\n"
    "export function remakeBuffer() {\n"
    "    kept = null;\n"
    "    const a = new Float64Array(7000000);\n"
    "    for (let i = 0; i < a.length; i += 512) a[i] = i;\n"
    "    kept = a;\n"
    "}\n"
    "export function typedArrayTagValues() { ___setTagValues(new Uint8Array(30e6)); }\n"
    "export function loopingReactions() {\n"
    "    for (let i = 0; i < 20; ++i) Promise.resolve().then(() => { for (;;) {} });\n"
    "}\n"
    "export function doublingReactions() {\n"
    "    function grow() { for (let i = 0; i < 1e5; ++i) {} Promise.resolve().then(grow); Promise.resolve().then(grow); }\n"
    "    grow();\n"
    "}\n"
    "export function failAfterQueueing() {\n"
    "    Promise.resolve().then(() => { for (;;) {} });\n"
    "    throw new Error('fails');\n"
    "}\n"
    "export function mark(value) { tags['2_16_0'] = value; }\n";

class HostileScript : public ::testing::Test {
protected:
    Installation installation;
    std::unique_ptr<RunningProgram> program;
    std::optional<OperatorSession> session;
    std::optional<OperatorScreen> screen;

    // The program with the attack module, an operator session and its
    // screen, on which the mark tag is known.
    ::testing::AssertionResult startProgram() {
        writeTextFile(installation.projects / "ExamplePlant" / "scripter" / "Hostile.js", HOSTILE_MODULE);
        program = installation.start();
        session.emplace(*program);
        if (!*session) return ::testing::AssertionFailure() << "no operator session:\n" << program->logTail();
        screen.emplace(*session);
        // Until the tag definitions have reached the operator server, ids
        // are answered as unknown (-15) and not kept: register until known.
        auto const known = [](OperatorScreen::Elements const& elements) {
            auto const found = elements.find("2_16_0");
            return found != elements.end() && found->second["Error"] != -15;
        };
        for (auto const until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            auto const answer = session->post("/RegisterTags", {{"tagIds", {"2_16_0"}}});
            if (!answer || answer->status != 200) return ::testing::AssertionFailure() << describe(answer);
            if (screen->shows(known, 2s)) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the mark tag stayed unknown:\n" << screen->describe();
    }

    ::testing::AssertionResult call(std::string const& function, nlohmann::json parameters = nlohmann::json::array()) {
        auto const answer = session->post("/ExecuteScriptFunction",
                                          {{"functionName", "Hostile." + function}, {"paramArray", parameters}});
        if (!answer || answer->status != 200) {
            return ::testing::AssertionFailure() << function << ": " << describe(answer);
        }
        return ::testing::AssertionSuccess();
    }

    // The engine runs a script after the attack: the mark arrives.
    ::testing::AssertionResult stillRuns(std::string const& after, int mark) {
        if (!program->alive()) {
            return ::testing::AssertionFailure() << "after " << after << " the program is gone ("
                                                 << program->exitDescription() << "); its output ends with:\n"
                                                 << program->logTail();
        }
        if (auto const called = call("mark", {mark}); !called) return called;
        if (!screen->shows([&](auto const& elements) { return OperatorScreen::is(elements, "2_16_0", mark); }, 120s)) {
            return ::testing::AssertionFailure()
                   << "after " << after << " no script ran ("
                   << (program->alive() ? "alive" : program->exitDescription()) << "); pushed:\n"
                   << screen->describe() << program->logTail();
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(HostileScript, NativeCallsOfScriptsNeitherCorruptNorHoldTheProcess) {
    ASSERT_TRUE(startProgram());
    struct Case {
        std::string what;
        std::string function;
        // Runs the loop guard may abort for the attack: a run's promise
        // reactions are the run's, and end with it.
        std::size_t mostAborts = 1;
    };
    Case const cases[] = {
        {"a getter that calls a system call while a system call reads it", "getterCallsNative"},
        {"a tag id whose toString calls a system call", "toStringCallsNative"},
        {"an out parameter whose setter calls system calls", "setterCallsNative"},
        {"a list of 20 million tag ids", "sparseTagIds"},
        {"60 texts of 16 Mi characters to one call", "longTexts"},
        {"picture changes until the loop guard ends the run", "pictureChanges"},
        {"tag writes of 64 KiB until the loop guard ends the run", "tagWrites"},
        {"a typed array of 30 MB as tag values", "typedArrayTagValues"},
        {"20 promise reactions that loop", "loopingReactions"},
        {"promise reactions that double themselves", "doublingReactions"},
        {"a failed run that leaves a looping reaction", "failAfterQueueing"},
    };
    auto const aborts = [&] {
        auto const text = program->log();
        std::size_t count = 0;
        for (auto at = text.find("infinite script abort done"); at != std::string::npos;
             at = text.find("infinite script abort done", at + 1)) {
            ++count;
        }
        return count;
    };
    int mark = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The most the process held while the attack ran, looked at every
        // 10 ms.
        auto resident = program->residentSampler(10ms);
        auto const before = resident.start();
        auto const abortsBefore = aborts();
        auto const attacked = call(c.function);
        auto const ran = attacked ? stillRuns(c.what, ++mark) : attacked;
        auto const grown = resident.stop();
        ASSERT_TRUE(ran);
        EXPECT_LE(aborts() - abortsBefore, c.mostAborts) << c.what;
        auto const after = program->residentKiB();
        std::cout << "resident " << before / 1024 << " MiB before, " << resident.highest() / 1024 << " MiB at most, "
                  << after / 1024 << " MiB after: " << c.what << std::endl;
        EXPECT_LE(grown, RESIDENT_BOUND_KIB) << c.what;
        EXPECT_LE(after - before, RESIDENT_BOUND_KIB) << c.what;
    }
}

// A script that keeps one buffer of 56 MB and makes the next at each call:
// past the default heap limit, each call is stopped with the heap error
// before it fills its buffer, and the process never holds two.
TEST_F(HostileScript, AScriptThatRemakesALargeBufferIsStoppedBeforeItHoldsTwo) {
    ASSERT_TRUE(startProgram());
    auto resident = program->residentSampler(5ms);
    auto const before = resident.start();
    bool called = true;
    for (int i = 0; i < 20 && called; ++i) called = call("remakeBuffer");
    auto const ran = called ? stillRuns("remade buffers of 56 MB", 1) : ::testing::AssertionFailure() << "not called";
    auto const grown = resident.stop();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(program->waitForLog("scripter: script stopped: the engine heap of", 5s)) << program->logTail();
    auto const after = program->residentKiB();
    std::cout << "resident " << before / 1024 << " MiB before, " << resident.highest() / 1024 << " MiB at most, "
              << after / 1024 << " MiB after: remade buffers of 56 MB" << std::endl;
    EXPECT_LE(grown, RESIDENT_BOUND_KIB);
    EXPECT_LE(after - before, RESIDENT_BOUND_KIB);
}

// One address asks for thousands of cyclic scripts, from one session and
// from others: a few run, the rest are refused with the reason in the
// answer (a screen was answered 200 for a script that never started), and
// the project's own cyclic task keeps its pace. A start of a script that
// runs already takes no second place.
TEST_F(HostileScript, ThousandsOfCyclicScriptsOfOneAddressAreRefusedWithTheReason) {
    ASSERT_TRUE(startProgram());
    auto const before = program->residentKiB();
    auto const start = [](OperatorSession const& from, int picture) {
        return from.post("/StartScript",
                         {{"pictureName", "Picture" + std::to_string(picture)}, {"scriptName", "Counter"}});
    };
    for (int i = 0; i < 5'000; ++i) {
        auto const answer = start(*session, i);
        ASSERT_TRUE(answer) << i;
        if (i < 4) {
            EXPECT_EQ(answer->status, 200) << i << ": " << describe(answer);
        } else {
            ASSERT_EQ(answer->status, 400) << i << ": " << describe(answer);
            EXPECT_EQ(answer->body, "script not started: 4 cyclic tasks of screens of that address run already");
        }
    }
    EXPECT_EQ(start(*session, 0)->status, 200) << "running already";
    OperatorSession another(*program);
    ASSERT_TRUE(another);
    EXPECT_EQ(start(another, 1)->status, 400) << "the same address, another session";
    ASSERT_TRUE(program->waitForLog("4 cyclic tasks of screens of that address run already", 60s))
        << program->logTail();
    ASSERT_TRUE(stillRuns("5,000 cyclic scripts", 1));
    auto const after = program->residentKiB();
    std::cout << "resident " << before / 1024 << " MiB before, " << after / 1024
              << " MiB after: 5,000 cyclic scripts of one session" << std::endl;
    EXPECT_LE(after - before, RESIDENT_BOUND_KIB);
}

}  // namespace
