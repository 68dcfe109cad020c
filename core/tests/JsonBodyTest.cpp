#include "ostrel/core/JsonBody.hpp"
#include "ostrel/testing/ProcessFigures.hpp"

#include <gtest/gtest.h>
#include <utf8.h>

#include <sstream>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace OstrelIot;

namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

// Objects inside objects: {"a":{"a":...{}...}}.
std::string nestedObjects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
    text += "{}";
    text += std::string(levels - 1, '}');
    return text;
}

}  // namespace

TEST(JsonBody, DepthIsCountedOverTheTextAlone) {
    struct Case {
        char const* what;
        std::string text;
        std::size_t depth;
    };
    Case const cases[] = {
        {"a number", "5", 0},
        {"a text with brackets", R"("[[[{{{")", 0},
        {"an empty object", "{}", 1},
        {"an array of objects", R"([{"a":1},{"b":[2]}])", 3},
        {"an escaped quote inside a text", R"(["a\"[[[", [1]])", 2},
        {"an escaped backslash before the closing quote", R"(["a\\", [[1]]])", 3},
        {"63 arrays", nested(63), 63},
        {"64 arrays", nested(64), 64},
        {"64 objects", nestedObjects(64), 64},
        {"unbalanced closing brackets first", "]]]]" + nested(3), 3},
    };
    for (auto const& c : cases) EXPECT_EQ(jsonNestingDepth(c.text), c.depth) << c.what;
    // Counting stops just past the limit.
    EXPECT_EQ(jsonNestingDepth(nested(100'000)), MAX_JSON_DEPTH + 1);
}

TEST(JsonBody, BodiesNestedDeeperThan64LevelsAreRefusedBeforeParsing) {
    struct Case {
        char const* what;
        std::string text;
        bool accepted;
    };
    Case const cases[] = {
        {"63 arrays", nested(63), true},
        {"64 arrays", nested(64), true},
        {"65 arrays", nested(65), false},
        {"64 objects", nestedObjects(64), true},
        {"65 objects", nestedObjects(65), false},
        {"65 levels inside a text", "\"" + nested(65) + "\"", true},
        {"a value nested 100,000 levels deep", R"({"tagId":"1_0_0","value":)" + nested(100'000) + "}", false},
    };
    for (auto const& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(parseJsonBody(c.text)) << c.what;
            EXPECT_FALSE(parseJsonBodyOrDiscarded(c.text).is_discarded()) << c.what;
        } else {
            EXPECT_THROW(parseJsonBody(c.text), std::invalid_argument) << c.what;
            EXPECT_TRUE(parseJsonBodyOrDiscarded(c.text).is_discarded()) << c.what;
        }
    }
}

TEST(JsonBody, ABodyWithATextThatMustBeTooLongOnceDecodedIsRefusedBeforeParsing) {
    struct Case {
        char const* what;
        std::string text;
        bool accepted;
    };
    std::string const longest(6 * 16, 'a');
    std::string const escapes = [] {
        std::string text;
        for (int i = 0; i < 16; ++i) text += "\\u0001";
        return text;
    }();
    Case const cases[] = {
        {"texts of at most 16 bytes", R"({"name":"0123456789abcdef"})", true},
        {"16 escapes of six bytes each", R"({"value":")" + escapes + R"("})", true},
        {"a text of six times the bound", R"({"value":")" + longest + R"("})", true},
        {"a text one past six times the bound", R"({"value":")" + longest + R"(a"})", false},
        {"a member name past it", R"({")" + longest + R"(a":1})", false},
        {"an escaped quote does not end the text", R"({"value":"\")" + longest + R"("})", false},
        {"a text left open", R"({"value":")" + longest + "a", false},
    };
    for (auto const& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(parseJsonBody(c.text, 16)) << c.what;
        } else {
            EXPECT_THROW(parseJsonBody(c.text, 16), std::length_error) << c.what;
        }
    }
    // The nesting is still counted in the same pass.
    EXPECT_THROW(parseJsonBody(nested(65), 16), std::invalid_argument);
}

TEST(JsonBody, SyntaxErrorsAreTheParsersOwn) {
    EXPECT_THROW(parseJsonBody("{\"a\":"), nlohmann::json::parse_error);
    EXPECT_TRUE(parseJsonBodyOrDiscarded("{\"a\":").is_discarded());
    EXPECT_EQ(parseJsonBody(R"({"a":[1,2]})")["a"][1], 2);
    // A short message stays the library's own.
    try {
        parseJsonBody("[1,x]");
        ADD_FAILURE() << "parsed";
    } catch (nlohmann::json::parse_error const& error) {
        EXPECT_STREQ(error.what(),
                     "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
                     "while parsing value - invalid literal; last read: '1,x'");
    }
}

// The library's message quotes the token it stopped at whole, a MB of a
// body or a file's text with bytes that are no UTF-8: whoever logs the error
// gets it cut and escaped, of the same type.
TEST(JsonBody, ARefusalQuotesNoMoreThanALogLineShows) {
    std::string const longText(1'000'000, 'a');
    std::string const digits(600'000, '1');
    struct Case {
        char const* what;
        std::string text;
    };
    Case const cases[] = {
        {"a control character after a long text", "[\"" + longText + "\x01\"]"},
        {"a byte that is no UTF-8 after a long text", "[\"" + longText + "\xff\"]"},
        {"a short body's long text", "[\"" + longText.substr(0, 500'000) + "\x01\"]"},
        {"a long text left open", "[\"" + longText},
        {"a long text in pieces", "[\"" + longText + "\\x\"]"},
        {"a number too large", "[" + digits + "]"},
    };
    auto const bounded = [](nlohmann::json::exception const& error) {
        std::string_view const text = error.what();
        return text.size() <= 512 && utf8::is_valid(text.begin(), text.end());
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parseJsonBody(c.text);
            ADD_FAILURE() << "parsed";
        } catch (nlohmann::json::exception const& error) {
            EXPECT_TRUE(bounded(error)) << std::string_view(error.what()).substr(0, 200);
        }
        std::istringstream file(c.text);
        try {
            parseJsonStream(file, std::numeric_limits<std::size_t>::max());
            ADD_FAILURE() << "parsed";
        } catch (nlohmann::json::exception const& error) {
            EXPECT_TRUE(bounded(error)) << std::string_view(error.what()).substr(0, 200);
        }
    }
    EXPECT_THROW(parseJsonBody(cases[0].text), nlohmann::json::parse_error);
    EXPECT_THROW(parseJsonBody(cases[5].text), nlohmann::json::out_of_range);
}

TEST(JsonBody, FilesNestedDeeperThan64LevelsAreRefusedWhileParsing) {
    struct Case {
        char const* what;
        std::string text;
        bool accepted;
    };
    Case const cases[] = {
        {"63 arrays", nested(63), true},          {"64 arrays", nested(64), true},
        {"65 arrays", nested(65), false},         {"64 objects", nestedObjects(64), true},
        {"65 objects", nestedObjects(65), false}, {"100,000 arrays", nested(100'000), false},
    };
    for (auto const& c : cases) {
        std::istringstream in(c.text);
        if (c.accepted) {
            EXPECT_NO_THROW(parseJsonStream(in)) << c.what;
        } else {
            EXPECT_THROW(parseJsonStream(in), std::invalid_argument) << c.what;
        }
    }
}

// A list is handed over one element at a time, each before the next is
// parsed: an element that fails ends the parse, and an error after the
// first elements finds them already handed over. Before the first, the
// caller learns how many elements the text counts at the top (commas in
// texts and inner levels aside); nothing when the top is no array or the
// text too deep.
TEST(JsonBody, AnArrayIsHandedOverElementByElementAsItIsParsed) {
    struct Case {
        std::string text;
        std::vector<std::string> handed;
        bool list;
        bool fails;
        std::vector<std::size_t> counted;
    };
    Case const cases[] = {
        {R"([{"a":1},{"b":[2,3]}])", {R"({"a":1})", R"({"b":[2,3]})"}, true, false, {2}},
        {R"([1,"x",null,[4]])", {"1", R"("x")", "null", "[4]"}, true, false, {4}},
        {R"([ "a,b\",c" , {"d,e":[1,2,3]} ])", {R"("a,b\",c")", R"({"d,e":[1,2,3]})"}, true, false, {2}},
        {"[]", {}, true, false, {1}},
        {R"({"a":[1,2]})", {}, false, false, {}},
        {R"([{"a":1},{"b":)", {R"({"a":1})"}, true, true, {2}},
        {std::string(70, '[') + std::string(70, ']'), {}, true, true, {}},
    };
    for (auto const& c : cases) {
        std::vector<std::string> handed;
        std::vector<std::size_t> counted;
        nlohmann::json value;
        bool failed = false;
        try {
            value = parseJsonBodyElements(
                c.text,
                [&handed, &counted](nlohmann::json&& element) {
                    EXPECT_EQ(counted.size(), 1u) << "counted before the first element";
                    handed.push_back(element.dump());
                },
                [&counted](std::size_t elements) { counted.push_back(elements); });
        } catch (std::exception const&) {
            failed = true;
        }
        EXPECT_EQ(failed, c.fails) << c.text;
        EXPECT_EQ(handed, c.handed) << c.text;
        EXPECT_EQ(counted, c.counted) << c.text;
        if (!failed) {
            EXPECT_EQ(value.is_discarded(), c.list) << c.text;
            if (!c.list) {
                EXPECT_EQ(value, nlohmann::json::parse(c.text)) << c.text;
            }
        }
    }
}

// Many small objects in one container: a file padded with them must cost
// work in proportion to its size, whichever way it is read. 200,000 of
// them take a linear parse at most 0.2 s of CPU, a parse whose work grows
// with their square (one walk of the container per object ended) some 20 s:
// the bound lies a factor of ten from both. CPU time of the test's thread,
// so that a busy machine does not stretch it.
TEST(JsonBody, ManySmallObjectsCostWorkInProportionToTheirNumber) {
    constexpr int objects = 200'000;
    auto const manyObjects = [](char const* head, bool named, char const* tail) {
        std::string text = head;
        for (int i = 0; i < objects; ++i) {
            if (i > 0) text += ',';
            if (named) text += "\"k" + std::to_string(i) + "\":";
            text += R"({"a":1})";
        }
        return text + tail;
    };
    auto const stream = [](std::string const& text) {
        std::istringstream in(text);
        return parseJsonStream(in);
    };
    // The handed elements as the array they came from, each element's tree
    // unbounded: an element of them all is the work measured here.
    auto const elements = [](std::string const& text) {
        auto handed = nlohmann::json::array();
        auto const value = parseJsonBodyElements(
            text, [&handed](nlohmann::json&& element) { handed.push_back(std::move(element)); }, {},
            std::numeric_limits<std::size_t>::max());
        return value.is_discarded() ? handed : value;
    };
    auto const body = [](std::string const& text) { return parseJsonBody(text); };
    struct Case {
        char const* what;
        std::function<nlohmann::json(std::string const&)> parse;
        std::string text;
    };
    Case const cases[] = {
        {"a file of an array of them", stream, manyObjects("[", false, "]")},
        {"a file of an object of them", stream, manyObjects("{", true, "}")},
        {"a list of them", elements, manyObjects("[", false, "]")},
        {"a list whose one element is an array of them", elements, manyObjects("[[", false, "]]")},
        {"a list whose one element is an object of them", elements, manyObjects("[{", true, "}]")},
        {"a body of an array of them", body, manyObjects("[", false, "]")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const before = Testing::threadCpuSeconds();
        auto const parsed = c.parse(c.text);
        EXPECT_LT(Testing::threadCpuSeconds() - before, 2.0);
        EXPECT_EQ(parsed, nlohmann::json::parse(c.text));
    }
}

// A body from outside is counted as its tree is built, however it is
// parsed: one of small values a few MiB long is refused once its tree takes
// MAX_JSON_BODY_TREE_BYTES, and an element of a list read element by
// element once it alone takes its bound, while a list whose elements each
// keep within it is read whatever they take together.
TEST(JsonBody, ABodysTreeIsBoundedHoweverItIsParsed) {
    auto const many = [](std::size_t count, std::string const& item) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "," : "") + item;
        return text + "]";
    };
    // Some 100 bytes of tree each: past 40 MiB at some 400,000.
    auto const objects = many(1'000'000, "{}");
    auto const refused = [](std::function<void()> const& parse) {
        try {
            parse();
            return false;
        } catch (JsonTreeTooLarge const&) {
            return true;
        }
    };
    auto const ignore = [](nlohmann::json&&) {};
    EXPECT_TRUE(refused([&] { parseJsonBody(objects); }));
    EXPECT_TRUE(refused([&] { parseJsonBody(objects, 16); }));
    EXPECT_TRUE(parseJsonBodyOrDiscarded(objects).is_discarded());
    EXPECT_TRUE(refused([&] { parseJsonBodyElements(R"({"pad":)" + objects + "}", ignore); }));
    EXPECT_TRUE(refused([&] { parseJsonBodyElements("[" + objects + "]", ignore, {}, 1024 * 1024); }));
    // Elements of 0.3 MiB of tree each, 100 MiB together.
    std::size_t handed = 0;
    EXPECT_FALSE(refused([&] {
        parseJsonBodyElements(
            many(300, many(3'000, "{}")), [&handed](nlohmann::json&&) { ++handed; }, {}, 1024 * 1024);
    }));
    EXPECT_EQ(handed, 300u);
    // Within the bound, the same value as the library's own parse.
    auto const fewer = many(100'000, R"({"a":[1,"b"]})");
    EXPECT_EQ(parseJsonBody(fewer), nlohmann::json::parse(fewer));
    EXPECT_EQ(parseJsonBodyOrDiscarded(fewer), nlohmann::json::parse(fewer));
}

// What a holder counts of a text is what the JSON writer writes of it:
// every byte value alone and in a run, as the library's dump writes them.
TEST(JsonBody, AWrittenTextCountsAsTheWriterWritesIt) {
    std::string all;
    for (int c = 1; c < 0x80; ++c) {
        std::string const one(1, static_cast<char>(c));
        EXPECT_EQ(jsonWrittenBytes(one), nlohmann::json(one).dump().size() - 2) << c;
        all += one;
    }
    all += "\xc3\xa9 \xe2\x80\xa8";
    EXPECT_EQ(jsonWrittenBytes(all), nlohmann::json(all).dump().size() - 2);
    EXPECT_EQ(jsonWrittenBytes(""), 0u);
}

// A body's long texts are decoded apart from the rest, in pieces: whatever
// their escapes and characters, and wherever a piece ends, the value is the
// one the library's own parse reads, and a text it refuses is refused.
TEST(JsonBody, ALongTextIsReadAsTheLibraryReadsIt) {
    // Some 700 KB of a pattern whose length shares no factor with a piece's,
    // so that pieces end at every place of it: a body that long is read with
    // its tree counted (a shorter one, as it always was, by the library).
    auto const longText = [](std::string const& pattern) {
        std::string text;
        while (text.size() < 700'000) text += pattern;
        return '"' + text + '"';
    };
    std::vector<std::string> const patterns = {
        "a",
        R"(\"\\\/\b\f\n\r\tx)",
        R"(\u00e9\ud83d\ude00x)",
        "\xc3\xa9\xf0\x9f\x98\x80x",
        R"(ab\u00e9)"
        "\xc3\xa9"
        R"(\n)"
        "\xf0\x9f\x98\x80"
        R"(\ud83d\ude00)",
    };
    for (auto const& pattern : patterns) {
        SCOPED_TRACE(pattern);
        auto const text = longText(pattern);
        for (auto const& body : {"{\"value\":" + text + "}", "{" + text + ":1}",
                                 R"({"a":"short","b":[)" + text + R"(,"x",{)" + text + ":" + text + "}]}"}) {
            EXPECT_EQ(parseJsonBody(body), nlohmann::json::parse(body));
        }
    }
    // Refused as the library refuses them, wherever in the text.
    std::string const before(64 * 1024 - 3, 'a');
    std::string const after(700'000, 'b');
    std::vector<std::string> const refused = {
        '"' + before + R"(\ud83d)" + after + '"',  // the first of a pair alone
        '"' + before + R"(\ude00)" + after + '"',  // the second alone
        '"' + after + R"(\x)" + '"',
        '"' + after + "\x01" + '"',
        '"' + after + "\xff" + '"',
        '"' + after + "\xc3" + '"',
        std::string(R"(["a",)") + '"' + after,  // left open
    };
    for (auto const& body : refused) {
        EXPECT_THROW(nlohmann::json::parse(body), nlohmann::json::parse_error);
        EXPECT_THROW(parseJsonBody(body), nlohmann::json::parse_error);
        EXPECT_TRUE(parseJsonBodyOrDiscarded(body).is_discarded());
    }
}
