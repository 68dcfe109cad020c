/*
 * Checks the table of system calls and how it appears to scripts: as methods of one object and as
 * global functions, with parameter errors turned into answers and log lines. The fixture registers
 * the functions on an engine, with a recording handler in place of the operator sessions and a
 * fixed list of pictures. Tests evaluate script text and then look at the printed result, the
 * captured log or the recorded broadcasts.
 */
#include "ostrel/script-engine/ScriptSystemFunctions.hpp"
#include "ostrel/script-engine/SystemCallLib.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace OstrelIot::Scripter;
using OstrelIot::Scripter::Testing::EngineHarness;

namespace {

// Keeps each broadcast message as its dumped text. nlohmann::json sorts object keys, so the text
// does not depend on the order in which a message was filled and can be compared exactly.
class RecordingUpdateHandler final : public OstrelIot::IScripterUpdateHandler {
public:
    void sendBroadcastScriptNotification(std::vector<nlohmann::json> messages) override {
        for (auto& message : messages) broadcast.push_back(message.dump());
    }
    void sendMulticastScriptNotification(std::vector<std::uint32_t>, std::vector<nlohmann::json>) override {
        ++multicasts;
    }
    std::vector<std::string> broadcast;
    int multicasts = 0;
};

// Knows the numbers 1 and 3 only, which leaves others such as 7 free for testing an unknown
// picture.
class FixedPictures final : public OstrelIot::PictureNames {
public:
    FixedPictures() { pictureNumbers = {{"Main", 1}, {"Trend", 3}}; }
};

// Member order matters: handler must come before functions, whose initializer uses it, and engine
// is declared first so that it is destroyed last. The registration result is stored because a
// gtest ASSERT cannot be used in a constructor.
struct SystemFunctionsFixture : testing::Test {
    SystemFunctionsFixture()
        : handler(std::make_shared<RecordingUpdateHandler>()), functions(handler, std::make_shared<FixedPictures>()) {
        registered = functions.registerSystemFunctions(engine.interop, engine.functions);
    }
    EngineHarness engine;
    std::shared_ptr<RecordingUpdateHandler> handler;
    ScriptSystemFunctions functions;
    bool registered = false;
};

TEST(SystemCallLibTest, HoldsTheDocumentedTable) {
    SystemCalls::SystemCallLib const library;
    auto const& entries = library.entries();
    ASSERT_EQ(entries.size(), 233u);
    std::set<std::string> names;
    std::map<int, int> perGroup;
    std::map<int, int> implementedPerGroup;
    for (auto const& entry : entries) {
        names.insert(entry.name);
        ++perGroup[entry.group];
        if (entry.implemented) ++implementedPerGroup[entry.group];
    }
    // The set drops repeated names, so the same count as the entries proves that no name occurs
    // twice.
    EXPECT_EQ(names.size(), 233u);
    EXPECT_EQ(perGroup, (std::map<int, int>{{1, 16},
                                            {2, 13},
                                            {3, 13},
                                            {4, 20},
                                            {5, 31},
                                            {6, 15},
                                            {7, 6},
                                            {8, 13},
                                            {9, 2},
                                            {10, 5},
                                            {11, 5},
                                            {12, 14},
                                            {13, 6},
                                            {14, 4},
                                            {15, 14},
                                            {16, 14},
                                            {17, 20},
                                            {18, 22}}));
    // A group without an implemented entry gets no key at all, so the missing groups are part of
    // the expectation. These add up to 49 of the 233 entries.
    EXPECT_EQ(implementedPerGroup, (std::map<int, int>{{1, 16}, {2, 9}, {16, 1}, {17, 1}, {18, 22}}));
    // The first, one inner and the last entry pin the order of the table, which the counts above
    // do not see.
    EXPECT_EQ(entries.front().name, "Sqrt");
    EXPECT_EQ(entries[172].name, "ChangePicture");
    EXPECT_EQ(entries.back().name, "TimespanToString");
}

// Identity is compared, not just presence, so a global and its method must be the same function
// object. Names are case-sensitive: Sqrt exists and sqrt does not.
TEST_F(SystemFunctionsFixture, EverySystemCallIsAMethodAndAGlobalFunction) {
    ASSERT_TRUE(registered);
    EXPECT_EQ(engine.evaluate("Sqrt === ___systemCalls.Sqrt && typeof Sqrt"), "function");
    EXPECT_EQ(engine.evaluate("Object.keys(___systemCalls).length"), "233");
    EXPECT_EQ(engine.evaluate("Object.keys(___systemCalls).every(n => globalThis[n] === ___systemCalls[n])"), "true");
    EXPECT_EQ(engine.evaluate("typeof sqrt"), "undefined");
    EXPECT_EQ(engine.evaluate("[Sqrt(16), ___systemCalls.Ln(1)].join()"), "4,0");
    EXPECT_EQ(engine.evaluate("[Alert('x'), DBGet(), ___systemCalls.TimespanToString({value: 1}, 2)].join()"), "0,0,0");
}

// A wrong call does not throw into the script. It answers the error value of that call, 0 for Pow
// and -1 for Random, and the log names the function and the reason. The text '6' is not converted
// to a number.
TEST_F(SystemFunctionsFixture, ParameterErrorsAnswerTheErrorValueAndAreLogged) {
    OstrelIot::Testing::LogCapture log;
    EXPECT_EQ(engine.evaluate("Pow(2)"), "0");
    EXPECT_TRUE(
        log.containsExactly("scripter: error running function Pow. Invalid number of parameters for function. "
                            "Expected at least 2 parameters but only got 1"))
        << log.dump();
    EXPECT_EQ(engine.evaluate("Random('6')"), "-1");
    EXPECT_TRUE(log.containsExactly(
        "scripter: error running function Random. Parameter 1 of function is invalid. Expected type number"))
        << log.dump();
}

TEST_F(SystemFunctionsFixture, ChangePictureSwitchesEveryOperatorSession) {
    struct Case {
        std::string call;
        std::string result;
        bool sent;
    };
    // Only the second parameter chooses the picture; the first must be present but may be
    // anything, even undefined. A fraction is dropped, so 3.9 means picture 3, while texts and
    // booleans are refused. The three accepted rows and the call after the loop make four changes,
    // below the bound on changes per second.
    Case const cases[] = {
        {"ChangePicture(0, 3)", "0", true},      {"___systemCalls.ChangePicture('any', 3.9)", "0", true},
        {"ChangePicture(0, -1)", "-1", false},   {"ChangePicture(0, 7)", "-1", false},
        {"ChangePicture(3)", "-1", false},       {"ChangePicture(0, '3')", "-1", false},
        {"ChangePicture(0, true)", "-1", false}, {"ChangePicture(undefined, 1)", "0", true},
    };
    for (auto const& c : cases) {
        // Cleared per row, so that the count below belongs to this call alone.
        handler->broadcast.clear();
        EXPECT_EQ(engine.evaluate(c.call), c.result) << c.call;
        if (c.sent) {
            ASSERT_EQ(handler->broadcast.size(), 1u) << c.call;
        } else {
            EXPECT_TRUE(handler->broadcast.empty()) << c.call;
        }
    }
    handler->broadcast.clear();
    engine.evaluate("ChangePicture(0, 3)");
    // The message carries the picture's name, looked up from number 3, not the number.
    EXPECT_THAT(handler->broadcast, testing::ElementsAre(R"({"options":{"name":"Trend"},"type":"changePicture"})"));
    EXPECT_EQ(handler->multicasts, 0);
}

// A script that changes pictures in a loop would queue a message at every
// operator screen per change: past the bound a change answers -1.
TEST_F(SystemFunctionsFixture, PictureChangesAreBoundedPerSecond) {
    OstrelIot::Testing::LogCapture log;
    handler->broadcast.clear();
    // Adding the comparison counts the calls that answered 0, so n must equal the number of
    // broadcasts: no change may be reported as done without being sent, or the reverse.
    auto const changed = engine.evaluate("var n = 0; for (var i = 0; i < 1000; ++i) n += ChangePicture(0, 3) == 0; n");
    auto const limit = ScriptSystemFunctions::MAX_PICTURE_CHANGES_PER_SECOND;
    // A loaded machine may spread the loop over two seconds.
    EXPECT_GE(handler->broadcast.size(), limit);
    // Two one-second windows can each let the full number through.
    EXPECT_LE(handler->broadcast.size(), 2 * limit);
    EXPECT_EQ(changed, std::to_string(handler->broadcast.size()));
    EXPECT_TRUE(log.contains("scripter: ChangePicture refused: scripts changed pictures 10 times within a second"))
        << log.dump();
}

// A script passes plain texts by value, so a call can hand a result back only through an object's
// value property. An array or a plain variable keeps its content, though the call itself still
// runs.
TEST_F(SystemFunctionsFixture, OutParametersReachObjectsWithAValueOnly) {
    EXPECT_EQ(engine.evaluate("var o = {value: 'aaa'}; var r = StringReplace(o, 'a', 'aa'); r + ' ' + o.value"),
              "0 aaaaaa");
    EXPECT_EQ(engine.evaluate("var a = ['aaa']; StringReplace(a, 'a', 'aa'); JSON.stringify(a)"), "[\"aaa\"]");
    EXPECT_EQ(engine.evaluate("var s = 'aaa'; StringReplace(s, 'a', 'aa'); s"), "aaa");
    EXPECT_EQ(engine.evaluate("var n = {value: 0}; [Val('1,234.5', n), n.value].join()"), "0,1.234");
    EXPECT_EQ(engine.evaluate("var p = {value: ''}; [GetSubString('a;b;c', p, ';', 2), p.value].join()"), "3,b");
    OstrelIot::Testing::LogCapture log;
    EXPECT_EQ(engine.evaluate("Length(5)"), "-1");
    EXPECT_TRUE(log.containsExactly(
        "scripter: error running function Length. Parameter 1 of function is invalid. Expected type string"))
        << log.dump();
}

TEST_F(SystemFunctionsFixture, ReplacingAnUnknownMethodIsALogicError) {
    // The name differs from ChangePicture only in its first letter, so a misspelt replacement
    // fails loudly instead of having no effect.
    EXPECT_THROW(functions.replaceLibFunction(engine.functions, "changePicture", {}), std::logic_error);
}

}  // namespace
