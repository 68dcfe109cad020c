// The lists' answers as they are written off the loop, against a room that
// stands in for the server's answer budget, drained part by part as a
// connection that reads would drain them.
#include "ListAnswers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {
namespace {

struct Drained {
    Web::Response answer;
    std::string body;
    // Parts of the text, and reads of the list when the answer came.
    std::size_t parts = 0;
    std::size_t readsBeforeAnswer = 0;
};

// The answer a list of strings read in the given steps gets with the room,
// and its text as a client that reads all of it gets it.
Drained listAnswer(std::vector<std::vector<std::string>> steps, std::size_t room, std::size_t& taken) {
    ListAnswers lists(std::make_shared<ServiceAsioHandler>(ServiceName{"list-answers-test"}));
    std::promise<Web::Response> answered;
    Web::Response response;
    response.answerLater = [&answered](Web::Response&& answer) { answered.set_value(std::move(answer)); };
    response.answerRoom = [&taken, room](std::size_t bytes) {
        if (taken + bytes > room) return false;
        taken += bytes;
        return true;
    };
    std::size_t next = 0;
    lists.answerInParts<std::string>(
        response,
        [&steps, &next]() -> std::optional<std::vector<std::string>> {
            if (next == steps.size()) return std::nullopt;
            return steps[next++];
        },
        [](JsonText& out, std::string const& item) {
            out += '"';
            out += item;
            out += '"';
        },
        "null");
    Drained drained;
    // A list without room is answered at once.
    drained.answer = response.deferred() ? answered.get_future().get() : std::move(response);
    drained.readsBeforeAnswer = next;
    drained.body = drained.answer.body;
    for (auto const& part : drained.answer.parts) drained.body += part;
    drained.parts = drained.answer.parts.size();
    while (drained.answer.rest) {
        std::promise<std::optional<std::string>> made;
        drained.answer.rest->more([&made](std::optional<std::string> part) { made.set_value(std::move(part)); });
        auto part = made.get_future().get();
        if (!part) break;
        drained.body += *part;
        ++drained.parts;
    }
    return drained;
}

// A list read in steps is one JSON array however it was cut, and "null"
// without any item. Its first part comes with the answer, read no further
// than that part needs; a list of one part is whole in the answer, a longer
// one made part by part as it is asked for.
TEST(ListAnswersTest, AListIsOneArrayWhoseRestIsMadeAsItIsAskedFor) {
    std::string const longItem(ListAnswers::PART_BYTES, 'x');
    auto const longText = R"([")" + longItem + R"(",")" + longItem + R"(","y"])";
    struct Case {
        char const* what;
        std::vector<std::vector<std::string>> steps;
        std::string body;
        std::size_t parts;
        std::size_t readsBeforeAnswer;
        bool rest;
    };
    Case const cases[] = {
        {"short steps", {{"a", "b"}, {}, {"c"}}, R"(["a","b","c"])", 1, 3, false},
        {"no step", {}, "null", 0, 0, false},
        {"empty steps", {{}, {}}, "null", 0, 2, false},
        {"long items", {{longItem}, {longItem, "y"}}, longText, 3, 1, true},
    };
    for (auto const& c : cases) {
        std::size_t taken = 0;
        auto const drained = listAnswer(c.steps, 1 << 20, taken);
        EXPECT_EQ(drained.answer.status, 200u) << c.what;
        EXPECT_EQ(drained.body, c.body) << c.what;
        EXPECT_EQ(drained.parts, c.parts) << c.what;
        EXPECT_EQ(drained.readsBeforeAnswer, c.readsBeforeAnswer) << c.what;
        EXPECT_EQ(drained.answer.rest != nullptr, c.rest) << c.what;
        // Room for one part ahead; the connection charges what it holds.
        EXPECT_EQ(taken, ListAnswers::PART_BYTES) << c.what;
    }
}

// Before a list is queued it takes room for a part: without it the answer
// is 503 at once and nothing is read, so that a client holding its share of
// unwritten answers does not make the thread read lists for it.
TEST(ListAnswersTest, AListWithoutRoomForAPartIs503BeforeItIsRead) {
    std::string const item(ListAnswers::PART_BYTES, 'x');
    for (auto const room : {std::size_t{0}, ListAnswers::PART_BYTES - 1}) {
        std::size_t taken = 0;
        auto const drained = listAnswer({{item}, {item}}, room, taken);
        EXPECT_EQ(drained.answer.status, 503u) << room;
        EXPECT_EQ(drained.readsBeforeAnswer, 0u) << room;
        EXPECT_EQ(taken, 0u) << room;
        EXPECT_EQ(drained.answer.rest, nullptr) << room;
    }
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
