// The lists' answers as they are written off the loop, against a room that
// stands in for the server's answer budget.
#include "ListAnswers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::TagEditorWebserver {
namespace {

// The answer a list gets, its parts joined, with the room it had.
Web::Response listAnswer(std::vector<std::vector<std::string>> parts, std::size_t room, std::size_t& taken) {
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
        [&parts, &next]() -> std::optional<std::vector<std::string>> {
            if (next == parts.size()) return std::nullopt;
            return parts[next++];
        },
        [](JsonText& out, std::string const& item) {
            out += '"';
            out += item;
            out += '"';
        },
        "null");
    auto answer = answered.get_future().get();
    for (auto const& part : answer.parts) answer.body += part;
    return answer;
}

// A list read in parts is one JSON array however it was cut, and "null"
// without any item; its text takes its room part by part, and past the room
// the answer is 503, never the parts that fitted.
TEST(ListAnswersTest, AListReadInPartsIsOneArrayWithinItsRoomOr503) {
    std::string const longItem(ListAnswers::PART_BYTES, 'x');
    auto const longText = R"([")" + longItem + R"(",")" + longItem + R"(","y"])";
    struct Case {
        char const* what;
        std::vector<std::vector<std::string>> parts;
        std::size_t room;
        unsigned status;
        std::string body;
        std::size_t answerParts;
    };
    Case const cases[] = {
        {"short parts", {{"a", "b"}, {}, {"c"}}, 1 << 20, 200, R"(["a","b","c"])", 1},
        {"no part", {}, 1 << 20, 200, "null", 0},
        {"empty parts", {{}, {}}, 1 << 20, 200, "null", 0},
        {"long items", {{longItem}, {longItem, "y"}}, 1 << 20, 200, longText, 3},
        {"past the room", {{longItem}, {longItem, "y"}}, ListAnswers::PART_BYTES + 100, 503, "", 0},
    };
    for (auto const& c : cases) {
        std::size_t taken = 0;
        auto const answer = listAnswer(c.parts, c.room, taken);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
        EXPECT_EQ(answer.parts.size(), c.answerParts) << c.what;
        if (c.status == 200 && c.answerParts > 0) {
            EXPECT_EQ(taken, c.body.size()) << c.what;
        }
        EXPECT_LE(taken, c.room) << c.what;
    }
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
