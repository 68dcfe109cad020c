// What a JSON value's tree takes of the heap at the most while it is built,
// against what the parse counts of it. The heap is this thread's, counted
// at every allocation by the executable's own allocation functions
// (OwnAllocation.hpp): the moment an array's storage doubles, its old block
// still beside the new, lasts a few milliseconds, which a sampler of the
// process's heap can miss.
#include "OwnAllocation.hpp"

#include "ostrel/core/JsonBody.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

using namespace OstrelIot;
using OstrelIot::Testing::resetThreadHeapPeak;
using OstrelIot::Testing::threadHeapInUse;
using OstrelIot::Testing::threadHeapPeak;

namespace {

// `count` items between a head and a tail, apart by commas.
std::string many(std::size_t count, char const* head, char const* tail,
                 std::function<std::string(std::size_t)> const& item) {
    std::string text = head;
    for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? "," : "") + item(i);
    return text + tail;
}

// The most this thread's heap stood above where it began while `work` ran.
std::size_t heapPeakOf(std::function<void()> const& work) {
    resetThreadHeapPeak();
    auto const start = threadHeapInUse();
    work();
    return static_cast<std::size_t>(threadHeapPeak() - start);
}

bool refusedAt(std::string const& text, std::size_t bound) {
    std::istringstream in(text);
    try {
        parseJsonStream(in, bound);
        return false;
    } catch (JsonTreeTooLarge const&) {
        return true;
    }
}

}  // namespace

// The tree of a file is counted at the most the heap holds for it, every
// kind of value as the heap holds it: a file is read within a
// bound a tenth above that peak, and refused within one a tenth below,
// whatever its values. The moment an array's storage doubles (its old
// block beside the new) and the moment the tree goes (the library takes it
// apart through a list of its values, beside it) both pass what the tree
// takes once read: for an array of numbers, by three quarters.
// Trees of some MB, so that the blocks the parser takes and frees on its
// way are lost in them.
TEST(JsonTreePeak, AFilesTreeIsCountedAtTheMostTheHeapHoldsOfIt) {
    if (!Testing::HEAP_FIGURES) GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
    constexpr std::size_t items = 200'000;
    auto const repeated = [](char const* head, char const* tail, std::function<std::string(std::size_t)> const& item) {
        return many(items, head, tail, item);
    };
    struct Case {
        char const* what;
        std::string text;
    };
    Case const cases[] = {
        {"small objects", repeated("[", "]", [](std::size_t) { return R"({"a":1,"b":[0]})"; })},
        {"numbers", repeated("[", "]", [](std::size_t i) { return std::to_string(i); })},
        {"short texts", repeated("[", "]", [](std::size_t) { return R"("short")"; })},
        {"long texts", repeated("[", "]", [](std::size_t) { return '"' + std::string(100, 't') + '"'; })},
        {"members with long names",
         repeated("{", "}",
                  [](std::size_t i) { return '"' + std::string(40, 'n') + std::to_string(i) + R"(":true)"; })},
        {"arrays in arrays", repeated("[", "]", [](std::size_t) { return "[[],[null]]"; })},
        {"one text of 4 MiB", '"' + std::string(4 * 1024 * 1024, 't') + '"'},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream's copy of the text stands before the count begins.
        std::istringstream in(c.text);
        auto const peak =
            heapPeakOf([&in] { auto const value = parseJsonStream(in, std::numeric_limits<std::size_t>::max()); });
        EXPECT_FALSE(refusedAt(c.text, peak + peak / 10)) << peak << " bytes of heap at the most";
        EXPECT_TRUE(refusedAt(c.text, peak - peak / 10)) << peak << " bytes of heap at the most";
    }
}

// A body from outside is refused before the heap holds more for its tree
// than MAX_JSON_BODY_TREE_BYTES, whatever its shape: bodies of small values
// as large as a server takes (16 MiB), and a long array of numbers behind a
// few small objects, sized so that its storage's last doubling, the old
// block beside the new, would take the heap past the bound while what the
// array holds after stays within it.
TEST(JsonTreePeak, ABodyIsRefusedBeforeItsTreeTakesTheHeapPastItsBound) {
    if (!Testing::HEAP_FIGURES) GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
    constexpr std::size_t BYTES = 16 * 1024 * 1024 - 4096;
    auto const filled = [](char const* item) {
        std::string text = "[";
        text += item;
        while (text.size() + 2 * std::char_traits<char>::length(item) + 1 <= BYTES) (text += ',') += item;
        return text + "]";
    };
    // A value's place in an array takes 16 bytes, its doubled block 32
    // bytes a value: the array's block grows to the largest power of two
    // of places within the bound, over empty objects (some 80 bytes each)
    // that fill half what the bound leaves beside it.
    constexpr std::size_t PLACE = sizeof(nlohmann::json);
    std::size_t const places = std::bit_floor(MAX_JSON_BODY_TREE_BYTES / (2 * PLACE));
    std::size_t const objects = std::bit_floor((MAX_JSON_BODY_TREE_BYTES - 2 * PLACE * places) / 2 / 80);
    auto const doubling = many(objects, "[[", "],", [](std::size_t) { return "{}"; }) +
                          many(places + 1, "[", "]]", [](std::size_t) { return "0"; });
    struct Case {
        char const* what;
        std::string text;
    };
    Case const cases[] = {
        {"empty objects, 16 MiB", filled("{}")},
        {"empty arrays, 16 MiB", filled("[]")},
        {"numbers, 16 MiB", filled("0")},
        {"a long array of numbers behind small objects", doubling},
    };
    // The parser's own blocks besides the tree: its stack of open values,
    // its buffers of the token at hand.
    constexpr std::size_t PARSER = 64 * 1024;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        bool refused = false;
        auto const peak = heapPeakOf([&c, &refused] {
            try {
                parseJsonBody(c.text);
            } catch (JsonTreeTooLarge const&) {
                refused = true;
            }
        });
        EXPECT_TRUE(refused);
        EXPECT_LE(peak, MAX_JSON_BODY_TREE_BYTES + PARSER) << "bound " << MAX_JSON_BODY_TREE_BYTES;
    }
}

// A body's one long text (a screen's write of a text tag as long as the
// server takes) takes the heap little more than its own bytes while it is
// read: it is decoded apart into a string of its size. The parser's own
// buffers of it, each doubling as the text was read, and the tree's copy
// beside them took 3.6 times the text. A member's name the same.
TEST(JsonTreePeak, ALongTextIsHeldOnceWhileItIsRead) {
    if (!Testing::HEAP_FIGURES) GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
    constexpr std::size_t LENGTH = 12 * 1024 * 1024;
    std::string const text(LENGTH, 't');
    struct Case {
        char const* what;
        std::string body;
    };
    Case const cases[] = {
        {"a text", R"({"tagId":"2_15_0","value":")" + text + R"("})"},
        {"a name", R"({")" + text + R"(":1})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json value;
        auto const peak = heapPeakOf([&] { value = parseJsonBody(c.body); });
        EXPECT_LE(peak, LENGTH + LENGTH / 8);
        EXPECT_EQ(value.dump().size(), c.body.size());
    }
}
