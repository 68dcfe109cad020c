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

// A list takes, before any of it is read, the room the last list of its kind
// was known to have (its whole text, or what a refused one had made): with
// less room it is 503 without a read, with as much it takes no more. The
// cases follow each other on one worker.
TEST(ListAnswersTest, AListTakesTheRoomItsKindLastHadBeforeItIsRead) {
    ListAnswers lists(std::make_shared<ServiceAsioHandler>(ServiceName{"list-answers-test"}));
    std::string const item(ListAnswers::PART_BYTES, 'x');
    auto const textBytes = 2 * (item.size() + 2) + 3;
    struct Case {
        char const* what;
        std::size_t room;
        unsigned status;
        std::size_t reads;
        std::size_t taken;
    };
    Case const cases[] = {
        {"refused a part past the room", ListAnswers::PART_BYTES + 3, 503, 2, ListAnswers::PART_BYTES + 3},
        {"less room than the refused one made", 2 * ListAnswers::PART_BYTES + 5, 503, 0, 0},
        {"room for it", 1 << 20, 200, 2, textBytes},
        {"less room than the last had", textBytes - 1, 503, 0, 0},
        {"as much room as the last had", textBytes, 200, 2, textBytes},
    };
    for (auto const& c : cases) {
        std::promise<Web::Response> answered;
        Web::Response response;
        std::size_t taken = 0;
        std::size_t reads = 0;
        response.answerLater = [&answered](Web::Response&& answer) { answered.set_value(std::move(answer)); };
        response.answerRoom = [&taken, room = c.room](std::size_t bytes) {
            if (taken + bytes > room) return false;
            taken += bytes;
            return true;
        };
        lists.answerInParts<std::string>(
            response,
            [&]() -> std::optional<std::vector<std::string>> {
                if (reads == 2) return std::nullopt;
                ++reads;
                return std::vector<std::string>{item};
            },
            [](JsonText& out, std::string const& text) {
                out += '"';
                out += text;
                out += '"';
            },
            "null");
        auto const answer = answered.get_future().get();
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(reads, c.reads) << c.what;
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

}  // namespace
}  // namespace OstrelIot::TagEditorWebserver
