/*
 * Runs the text, number formatting and number parsing system calls and checks what they answer,
 * which error text they give and what they leave in their arguments. Four tests are tables of
 * CallCase rows handed to runCases. The long-text test has a loop of its own, because it also
 * measures CPU time, and the two regular expression tests evaluate scripts in an EngineHarness.
 * Offsets and lengths count bytes of UTF-8 rather than letters, and the negative answers differ
 * from call to call, so each row states its own.
 */
#include "SystemCallTestSupport.hpp"

#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

using namespace OstrelIot::Scripter;
using namespace OstrelIot::Scripter::Testing;

namespace {

// The placeholders take the least number of parameters first, then the number given. The text has
// to match the calls' message exactly, since runCases compares it as a whole.
std::string const countError =
    "Invalid number of parameters for function. Expected at least {} parameters but only got {}";
// The format is a std::string, which fmt cannot check at compile time, so it has to go through
// fmt::runtime. For example, counted(2, 1) ends in "at least 2 parameters but only got 1".
std::string counted(int expected, int got) { return fmt::format(fmt::runtime(countError), expected, got); }
// Reads the CPU clock of the calling thread. Only the difference of two readings on the same
// thread means anything; time the thread spends waiting for a processor is not in it, so a busy
// machine distorts a measurement less than wall time would.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
// The index counts from 1: a number given as the first argument of Length is reported as parameter
// 1.
std::string kindError(int index, char const* kind) {
    return fmt::format("Parameter {} of function is invalid. Expected type {}", index, kind);
}

// Pos takes the search text first and StringIndexOf takes it second, and they answer a missing
// text differently, with -2 and -1. Offsets start at 0, so "lo" in "hello" is at 3. The
// starts-with and ends-with calls answer 0 for yes and -1 for no, which a caller must not read as
// a truth value.
TEST(StringSystemCallsTest, SearchingAndLength) {
    // An empty search text is found at offset 0 and every text starts with it. A suffix longer
    // than the text is a plain no. Rows with a fourth entry expect a parameter error; the others
    // require that there is none.
    CallCase const cases[] = {
        {"Pos", {text("lo"), text("hello")}, 3},
        {"Pos", {text("xyz"), text("hello")}, -2},
        {"Pos", {text(""), text("hello")}, 0},
        {"StringIndexOf", {text("hello"), text("lo")}, 3},
        {"StringIndexOf", {text("hello"), text("xyz")}, -1},
        {"StringStartsWith", {text("abc"), text("")}, 0},
        {"StringStartsWith", {text("abc"), text("ab")}, 0},
        {"StringStartsWith", {text("abc"), text("bc")}, -1},
        {"StringEndsWith", {text(""), text("a")}, -1},
        {"StringEndsWith", {text("abc"), text("bc")}, 0},
        {"Length", {text("ä")}, 2},
        {"Length", {num(5)}, -1, kindError(1, "string")},
        {"Length", {}, -1, counted(1, 0)},
        {"Pos", {text("a")}, -1, counted(2, 1)},
        {"StringIndexOf", {text("a"), num(1)}, -1, kindError(2, "string")},
    };
    runCases(cases);
}

// These calls write their result into an argument, so the rows list the complete arguments
// expected afterwards, unchanged ones included. A failing edit must leave the text as it was.
// StringInsert counts its position from 0, StringRemove from 1: removing 2 bytes at position 1 of
// "abc" leaves "c". Both refuse with -1 to cut through a character, as at offset 1 of the two-byte
// "ä".
TEST(StringSystemCallsTest, ChangingTexts) {
    // GetSubString starts at a byte offset and answers the offset of the separator that ends the
    // part. In "a;b;c" offset 2 gives "b" and answers 3; offset 4 gives "c" and answers -2, as no
    // separator follows; offset 5 is the end of the text, answers -3 and leaves "old" alone. A
    // negative offset starts at the front. An empty separator matches at once, so the part is
    // empty and the answer is the offset itself.
    CallCase const cases[] = {
        {"StringToUpper", {text("abc äöü ÿ straße ωя")}, 0, "", {text("ABC ÄÖÜ Ÿ STRAßE ΩЯ")}},
        {"StringToLower", {text("ABC ÄÖÜ Ÿ ΩЯ")}, 0, "", {text("abc äöü ÿ ωя")}},
        // Every letter Unicode gives a simple case pair, whatever its script;
        // a title-case digraph maps to its upper or lower form.
        {"StringToUpper", {text("ά ϊ ѣ ƀ ǆ ǅ ꙁ ⴀ")}, 0, "", {text("Ά Ϊ Ѣ Ƀ Ǆ Ǆ Ꙁ Ⴀ")}},
        {"StringToLower", {text("Ά Ϊ Ѣ Ƀ Ǆ ǅ Ꙁ Ⴀ")}, 0, "", {text("ά ϊ ѣ ƀ ǆ ǆ ꙁ ⴀ")}},
        // A pair may differ in length; the mapping stops at a zero byte and at
        // a broken sequence.
        {"StringToUpper", {text("ıɐ")}, 0, "", {text("IⱯ")}},
        {"StringToUpper", {text(std::string("a\0b", 3))}, 0, "", {text(std::string("A\0b", 3))}},
        {"StringToUpper",
         {text("a\xC3"
               "b")},
         0,
         "",
         {text("A\xC3"
               "b")}},
        {"StringReplace", {text("aaa"), text("a"), text("aa")}, 0, "", {text("aaaaaa"), text("a"), text("aa")}},
        {"StringReplace", {text("abc"), text(""), text("x")}, 0, "", {text("abc"), text(""), text("x")}},
        {"StringReplace", {text("abc"), text("b")}, -1, counted(3, 2)},
        {"StringInsert", {text(""), num(0), text("x")}, 0, "", {text("x"), num(0), text("x")}},
        {"StringInsert", {text(""), num(1), text("x")}, -2, "", {text(""), num(1), text("x")}},
        {"StringInsert", {text("ä"), num(1), text("x")}, -1, "", {text("ä"), num(1), text("x")}},
        {"StringRemove", {text("abc"), num(1), num(2)}, 0, "", {text("c"), num(1), num(2)}},
        {"StringRemove", {text("abc"), num(2), num(2)}, 0, "", {text("a"), num(2), num(2)}},
        {"StringRemove", {text("abc"), num(1), num(4)}, -2, "", {text("abc"), num(1), num(4)}},
        {"StringRemove",
         {text("abc"), num(0), num(1)},
         -3,
         "Invalid value for parameter Position. Valid values are: 1, 2"},
        {"StringRemove", {text("äb"), num(1), num(1)}, -1, "", {text("äb"), num(1), num(1)}},
        {"GetSubString",
         {text("a;b;c"), text(""), text(";"), num(2)},
         3,
         "",
         {text("a;b;c"), text("b"), text(";"), num(2)}},
        {"GetSubString",
         {text("a;b;c"), text(""), text(";"), num(4)},
         -2,
         "",
         {text("a;b;c"), text("c"), text(";"), num(4)}},
        {"GetSubString",
         {text("a;b;c"), text("old"), text(";"), num(5)},
         -3,
         "",
         {text("a;b;c"), text("old"), text(";"), num(5)}},
        {"GetSubString",
         {text("a;b;c"), text(""), text(";"), num(-1)},
         1,
         "",
         {text("a;b;c"), text("a"), text(";"), num(-1)}},
        {"GetSubString", {text("a;b"), text("x"), text(""), num(1)}, 1, "", {text("a;b"), text(""), text(""), num(1)}},
        {"StringTrim", {text("  x  "), num(3)}, 0, "", {text("x"), num(3)}},
        {"StringTrim", {text("abab-ab"), num(1), text("ab")}, 0, "", {text("-ab"), num(1), text("")}},
        {"StringTrim", {text("ab-ab"), num(2), text("b"), text("a")}, 0, "", {text("ab-"), num(2), text(""), text("")}},
        {"StringTrim", {text("  x"), num(257)}, 0, "", {text("x"), num(257)}},
        {"StringTrim", {text("x"), num(4)}, -1, "Invalid value for parameter Type. Valid values are range: [1, 3]"},
        {"StringTrim", {text("xx"), num(3), text("")}, 0, "", {text("xx"), num(3), text("")}},
        {"StringTrim", {text("xx"), num(3), num(1)}, -1, kindError(3, "string")},
    };
    // StringTrim's type 1 trims the front, 2 the end and 3 both. Each trim text is removed as a
    // whole and repeatedly, so "ab" takes four bytes off the front of "abab-ab". With "b" and then
    // "a" at the end, "ab-ab" loses both and becomes "ab-". The trim texts themselves come back
    // empty.
    runCases(cases);
}

// StringTemplate overwrites its own template, while StringFormat and Str write into a separate
// last argument; a format that cannot be applied leaves them untouched. StringFormat answers -3
// for missing parameters where the other calls here answer -1.
TEST(StringSystemCallsTest, FormattingNumbers) {
    // For Str, 0 decimals means the number's natural form, so 2.5 stays "2.5", while a negative
    // count means no decimals and gives "2". Absent width and decimals come back as 0.
    // AppendString puts the separator and the padded number behind the text: 7 at width 3 with
    // Mode1 1 turns "T" into "T:007", and with Mode1 0 the fill is spaces. The zeros go in front
    // of a minus sign, hence "00-1.5".
    CallCase const cases[] = {
        {"StringTemplate", {text("{}-{}"), flag(true), num(2.5)}, 0, "", {text("true-2.5"), flag(true), num(2.5)}},
        {"StringTemplate", {text("{0}|{1:>4}|{{}}"), num(1234567), SystemCallValue{}}, 0, ""},
        {"StringTemplate", {text("{2}"), num(1)}, -2, "", {text("{2}"), num(1)}},
        {"StringTemplate", {text("{:>999999999}"), num(1)}, -2, "", {text("{:>999999999}"), num(1)}},
        {"StringTemplate", {}, -1, counted(1, 0)},
        {"StringFormat", {num(3.14159), text("{:.2f}"), text("")}, 0, "", {num(3.14159), text("{:.2f}"), text("3.14")}},
        {"StringFormat",
         {num(3.14159), text("{:08.3f}"), text("")},
         0,
         "",
         {num(3.14159), text("{:08.3f}"), text("0003.142")}},
        {"StringFormat", {num(1), text("{:q}"), text("old")}, -1, "", {num(1), text("{:q}"), text("old")}},
        {"StringFormat", {num(1), text("{}")}, -3, counted(3, 2)},
        {"Str", {num(3.14159), num(8), num(2), text("")}, 0, "", {num(3.14159), num(8), num(2), text("    3.14")}},
        {"Str", {num(2.5), num(0), num(0), text("")}, 0, "", {num(2.5), num(0), num(0), text("2.5")}},
        {"Str",
         {num(2.5), SystemCallValue{}, SystemCallValue{}, text("")},
         0,
         "",
         {num(2.5), num(0), num(0), text("2.5")}},
        {"Str", {num(2.5), num(0), num(-2), text("")}, 0, "", {num(2.5), num(0), num(-2), text("2")}},
        {"Str",
         {num(2.5), num(1e9), num(0), text("")},
         -1,
         "Invalid value for parameter Width. Valid values are up to 65536"},
        {"Str", {num(2.5), num(0), num(0)}, -1, counted(4, 3)},
        {"AppendString",
         {num(7), num(3), num(0), num(1), num(0), text(":"), text("T")},
         0,
         "",
         {num(7), num(3), num(0), num(1), num(0), text(":"), text("T:007")}},
        {"AppendString",
         {num(-1.5), num(6), num(1), num(1), num(0), text(""), text("")},
         0,
         "",
         {num(-1.5), num(6), num(1), num(1), num(0), text(""), text("00-1.5")}},
        {"AppendString",
         {num(2), num(3), num(0), num(0), num(0), text("="), text("a")},
         0,
         "",
         {num(2), num(3), num(0), num(0), num(0), text("="), text("a=  2")}},
        {"AppendString",
         {num(7), num(3), num(0), num(2), num(0), text(":"), text("T")},
         -1,
         "Invalid value for parameter Mode1. Valid values are: 0, 1"},
        {"AppendString", {num(7), num(3), num(0), num(1), text("x"), text(":"), text("T")}, -1, kindError(5, "number")},
    };
    runCases(cases);
    // The second case, spelled out: '{:g}' keeps six significant digits, an
    // absent value is the empty text.
    SystemCallValues values{text("{0}|{1:>4}|{{}}"), num(1234567), SystemCallValue{}};
    callByName("StringTemplate", values);
    // The four blanks are the absent value padded by ">4", the doubled braces come out as one
    // pair, and the outer quotes are added by show. The row in the table gives no arguments to
    // compare, so this is the only check of that text.
    EXPECT_EQ(show(values[0]), "'1.23457e+06|    |{}'");
}

// Val reads the longest number at the front of the text and ignores the rest. A comma counts as
// the decimal sign, so "1,234.5" is 1.234 and stops at the point. When nothing can be read, or the
// number does not fit a double as with 1e999, the answer is -2 and the out parameter stays.
TEST(StringSystemCallsTest, ParsingNumbers) {
    // StringToInt rounds down, so -2.5 becomes -3 rather than -2. Its out parameter is made whole
    // even when the parse fails: 4.5 comes back as 4. DateToStr takes seconds since 1970, so
    // 86400.9 falls on the second day, and %T prints nine decimals of the second.
    CallCase const cases[] = {
        {"Val", {text("3,5"), num(0)}, 0, "", {text("3,5"), num(3.5)}},
        {"Val", {text("1,234.5"), num(0)}, 0, "", {text("1,234.5"), num(1.234)}},
        {"Val", {text("  -2e3xyz"), num(0)}, 0, "", {text("  -2e3xyz"), num(-2000)}},
        {"Val", {text("0x10"), num(0)}, 0, "", {text("0x10"), num(16)}},
        {"Val", {text("abc"), num(9)}, -2, "", {text("abc"), num(9)}},
        {"Val", {text("1e999"), num(9)}, -2, "", {text("1e999"), num(9)}},
        {"Val", {text("1"), text("x")}, -1, kindError(2, "number")},
        {"StringToReal", {text("2,25"), num(0)}, 0, "", {text("2,25"), num(2.25)}},
        {"StringToInt", {text("-2.5"), num(0)}, 0, "", {text("-2.5"), num(-3)}},
        {"StringToInt", {text("2.7"), num(0)}, 0, "", {text("2.7"), num(2)}},
        {"StringToInt", {text("x"), num(4.5)}, -2, "", {text("x"), num(4)}},
        {"IsNumeric", {text("12"), num(0)}, 0, "", {text("12"), num(12)}},
        {"IsNumeric", {text("x"), num(0)}, -1, "", {text("x"), num(0)}},
        {"DateToStr",
         {num(0), text("%F %T"), text("")},
         0,
         "",
         {num(0), text("%F %T"), text("1970-01-01 00:00:00.000000000")}},
        {"DateToStr", {num(86400.9), text("%F"), text("")}, 0, "", {num(86400.9), text("%F"), text("1970-01-02")}},
        {"DateToStr", {num(0), text("%F")}, -1, counted(3, 2)},
    };
    runCases(cases);
}

// A system call cannot be interrupted while it runs: its work is linear in
// what it is given, and no text it makes passes 1 MiB (the call fails and
// leaves its arguments as they were). The inputs below made the quadratic
// searches of before take minutes; the CPU bound is generous.
TEST(StringSystemCallsTest, LongTextsCostLinearWorkAndResultsStopAt1MiB) {
    std::size_t const mebibyte = std::size_t{1} << 20;
    // Nearly five times the limit. An input may be this long; only a text that a call makes is
    // bounded, which is why the replace that finds nothing still answers 0.
    std::string const fiveMegabytes(5'000'000, 'a');
    // Found nowhere, but matching all but its last byte at every position.
    std::string const almost = std::string(2'500'000, 'a') + "b";
    // Two MiB of "ab" pairs. Dropping each "b" leaves exactly 1 MiB, which checks that the limit
    // itself is still allowed.
    std::string const abs = [&] {
        std::string text;
        for (std::size_t i = 0; i < mebibyte; ++i) text += "ab";
        return text;
    }();
    std::string formats;
    // Each "%F" becomes ten characters such as "1970-01-01", so 600,000 bytes of format would make
    // 3,000,000 bytes of text.
    for (int i = 0; i < 300'000; ++i) formats += "%F";
    // Kept apart from CallCase because runCases writes all arguments into its label, which would
    // be megabytes here; what names the case instead.
    struct Case {
        std::string what;
        std::string name;
        SystemCallValues arguments;
        double result;
        // The text the first argument holds afterwards, when it is checked.
        std::optional<std::string> first = std::nullopt;
    };
    // In the search at the end, the text has 5,000,001 bytes and the search 2,500,001, so the only
    // match starts at 2,500,000. DateToStr and DateToString get the same arguments but report an
    // overlong text as -1 and -3.
    Case const cases[] = {
        {"a replace making 5 MB", "StringReplace", {text(fiveMegabytes), text("a"), text("b")}, -1, fiveMegabytes},
        {"a replace of a search found nowhere",
         "StringReplace",
         {text(fiveMegabytes), text(almost), text("x")},
         0,
         fiveMegabytes},
        {"a replace making exactly 1 MiB",
         "StringReplace",
         {text(abs), text("b"), text("")},
         0,
         std::string(mebibyte, 'a')},
        {"a search found nowhere", "Pos", {text(almost), text(fiveMegabytes)}, -2},
        {"a search found at the end", "StringIndexOf", {text(fiveMegabytes + "b"), text(almost)}, 2'500'000},
        {"a part of 5 MB", "GetSubString", {text(fiveMegabytes), text("old"), text(";"), num(0)}, -1, fiveMegabytes},
        {"a trim text that almost matches everywhere",
         "StringTrim",
         {text(fiveMegabytes), num(1), text(almost), text("a")},
         -1,
         fiveMegabytes},
        {"an upper case of half a MiB", "StringToUpper", {text(std::string(mebibyte / 2 + 2, 'a') + "ɐ")}, 0},
        {"an upper case growing past 1 MiB",
         "StringToUpper",
         {text([] {
             std::string text;
             // Each "ɐ" grows from two bytes to three in upper case: 800,000 bytes go in and
             // 1,200,000 would come out, past the 1,048,576 allowed.
             for (int i = 0; i < 400'000; ++i) text += "ɐ";
             return text;
         }())},
         -1},
        {"an insert past 1 MiB", "StringInsert", {text(std::string(mebibyte, 'x')), num(0), text("y")}, -1},
        {"an append past 1 MiB",
         "AppendString",
         {num(1), num(0), num(0), num(0), num(0), text(""), text(std::string(mebibyte, 'x'))},
         -1},
        {"a date text of 3 MB", "DateToStr", {num(0), text(formats), text("old")}, -1},
        {"a date string of 3 MB", "DateToString", {num(0), text(formats), text("old")}, -3},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The call writes into this copy, so c.arguments keeps the originals for the comparison
        // below.
        auto values = c.arguments;
        // Read after the copy is made, so that copying megabytes does not count towards the call.
        auto const cpuBefore = threadCpuSeconds();
        auto const outcome = callByName(c.name, values);
        EXPECT_LT(threadCpuSeconds() - cpuBefore, 2.0);
        EXPECT_EQ(outcome.value, c.result) << outcome.error;
        if (c.first) {
            auto const& first = std::get<std::string>(*values[0]);
            // A plain truth check, since EXPECT_EQ would print both texts in full when they
            // differ.
            EXPECT_TRUE(first == *c.first) << "a text of " << first.size() << " bytes";
        }
        // Starts at the second argument, as the first is compared above where a case asks for it.
        if (c.result < 0 && c.name != "StringTrim") {
            // Out parameters keep what they held (the trim texts are taken).
            for (std::size_t i = 1; i < values.size(); ++i) EXPECT_EQ(show(values[i]), show(c.arguments[i]));
        }
    }
}

// StringRegExIsMatch answers 0 for a match anywhere in the text, -1 for none and -3 for a pattern
// that does not compile or a missing parameter. It is evaluated as a script because it relies on
// the engine's own matcher.
TEST(StringSystemCallsTest, RegularExpressionsUseTheEngine) {
    EngineHarness engine;
    engine.addSystemCall("StringRegExIsMatch", SystemCalls::implementedSystemCalls().at("StringRegExIsMatch"));
    // The C++ literal is raw, so the script sees '\\d+' and its own string rules turn that into
    // the pattern \d+.
    EXPECT_EQ(engine.evaluate(R"(StringRegExIsMatch('abc123', '\\d+'))"), "0");
    EXPECT_EQ(engine.evaluate(R"(StringRegExIsMatch('abc123', '^\\d+$'))"), "-1");
    // The dot has to take "ä" as one character although it is two bytes in UTF-8; matching by
    // bytes would not find the "b" next.
    EXPECT_EQ(engine.evaluate(R"(StringRegExIsMatch('äbc', '^.b'))"), "0");
    EXPECT_EQ(engine.evaluate(R"(StringRegExIsMatch('abc', '('))"), "-3");
    EXPECT_EQ(engine.evaluate(R"(StringRegExIsMatch('abc'))"), "-3");
    // A long text is no danger to the engine's matcher.
    EXPECT_EQ(engine.evaluate(R"(StringRegExIsMatch('a'.repeat(100000) + 'b', '(a|a)*b'))"), "0");
}

TEST(StringSystemCallsTest, ACatastrophicPatternIsStoppedByTheLoopGuard) {
    EngineHarness engine;
    engine.addSystemCall("StringRegExIsMatch", SystemCalls::implementedSystemCalls().at("StringRegExIsMatch"));
    // A short budget for the match: under the sanitizers the matcher's own
    // depth limit comes after about 50 ms, and it is the guard that is shown
    // to reach into the matcher here. The run after it has the usual one.
    engine.interop.initStopInfiniteContext(kGuardTickMicroseconds, 3);
    // The nested repeats can divide 40 letters in 2^39 ways, and the closing "c" makes each of
    // them fail, so the match would not end in useful time by backtracking.
    EXPECT_EQ(engine.evaluate(R"(StringRegExIsMatch('a'.repeat(40) + 'c', '^(a+)+b$'))"),
              "Error: script aborted by infinite detection");
    engine.interop.initStopInfiniteContext(kGuardTickMicroseconds, kGuardTicks);
    // An aborted script must not spoil the engine: with the usual budget back, the next one runs
    // normally.
    EXPECT_EQ(engine.evaluate("'usable'"), "usable");
}

}  // namespace
