/*
 * Checks route patterns from three sides: what they match, what they refuse and how much stack a
 * match takes. Verdicts and groups are compared with std::regex for each pairing of a pattern and
 * a path. Syntax outside the supported set has to throw from the pattern itself and from both
 * routers that take one. The last test runs the routers on a small-stack thread and checks the
 * results once that thread has ended.
 */
#include "ostrel/web/RoutePattern.hpp"
#include "ostrel/web/Router.hpp"
#include "ostrel/web/Websocket.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace OstrelIot::Web;

namespace {

// Runs work on a thread with a stack of the given size and waits for it.
void onSmallStack(std::size_t stackBytes, std::function<void()> work) {
    // A failed ASSERT returns from this helper alone, so the caller goes on with work unrun. Its
    // results must start at values that fail its own checks, as routedGroup does with 0.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    // The thread gets the address of the parameter work, which lives in this frame, so the join
    // has to come before the return.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

}  // namespace

// Every pattern a server of ours registers, and the rest of what RoutePattern
// understands, against paths that do and do not match: the verdict and the
// groups must be what std::regex_match gives for the same short text.
TEST(RoutePattern, MatchesAndGroupsAsStdRegexDoes) {
    // Some patterns pin down which of several possible matches counts. For /x/abcd,
    // (a|ab)(c|bcd)(d*) must yield a, bcd and an empty group: the first alternative that lets the
    // whole path match wins, though ab, c and d would fit too.
    std::vector<std::string> const patterns = {
        "^/api/tagDefinitions/?$",
        "^/api/tagDefinition/.*/?$",
        "^/api/tagDefinition/([^/]*)/?$",
        "^/api/tagDefinitions/updates?$",
        "^/api/tags/live?$",
        "^/api/loggerDefinitions/(.*)/?$",
        "^/api/drivers/([^/]+)/?$",
        "^/api/drivers/([^/]+)/trustedServerCertificates/([^/]+)/?$",
        "^/SendRecord$",
        "^/$",
        "^/a.*$",
        "^/items/([0-9]+)$",
        "^/files/(.*)$",
        "/x/(a|ab)(c|bcd)(d*)",
        "^/(?:one|two)/(\\d+)?(x)?$",
        "^/w/\\w+\\.\\w*$",
        "^/r/[a-c\\-_]+(/[^/.]*)*$",
        "^/e/(a|ab)*b$",
        "^/lit/\\(\\)\\[\\]\\$$",
        "^/empty/(|z)$",
    };
    std::vector<std::string> const paths = {
        "",
        "/",
        "//",
        "/api/tagDefinitions",
        "/api/tagDefinitions/",
        "/api/tagDefinitions//",
        "/api/tagDefinition/",
        "/api/tagDefinition/abc",
        "/api/tagDefinition/abc/",
        "/api/tagDefinition/a/b/",
        "/api/tagDefinitions/update",
        "/api/tagDefinitions/updates",
        "/api/tags/liv",
        "/api/tags/live",
        "/api/tags/lives",
        "/api/loggerDefinitions/",
        "/api/loggerDefinitions/x/",
        "/api/loggerDefinitions/x/y",
        "/api/drivers/",
        "/api/drivers/d1",
        "/api/drivers/d1/",
        "/api/drivers/d1/trustedServerCertificates/c%20d/",
        "/api/drivers/d1/trustedServerCertificates//",
        "/SendRecord",
        "/SendRecord/",
        "/sendrecord",
        "/a",
        "/ab\xff",
        "/items/",
        "/items/0123",
        "/items/12a",
        "/files/",
        "/files/a b/c",
        "/files/\n",
        "/x/abcd",
        "/x/abcdd",
        "/x/abbcd",
        "/one/",
        "/two/42x",
        "/three/4",
        "/w/a_1.",
        "/w/a.b.c",
        "/r/a-_c/x/y.z",
        "/r/ab/x/",
        "/e/aaab",
        "/e/b",
        "/e/aaa",
        "/e/aabab",
        "/lit/()[]$",
        "/empty/",
        "/empty/z",
    };
    for (auto const& pattern : patterns) {
        RoutePattern const ours(pattern);
        std::regex const reference(pattern, std::regex::ECMAScript);
        for (auto const& path : paths) {
            std::smatch expected;
            bool const matches = std::regex_match(path, expected, reference);
            // The marker must survive a failed match, which shows that match leaves groups alone
            // unless it succeeds.
            std::vector<std::string> groups{"untouched"};
            ASSERT_EQ(ours.match(path, &groups), matches) << pattern << " on " << path;
            if (!matches) {
                EXPECT_EQ(groups, std::vector<std::string>{"untouched"}) << pattern << " on " << path;
                continue;
            }
            // The reference puts the whole match first and an empty string for a group that took
            // no part. So /one/ against the (?:one|two) pattern expects /one/ and two empty
            // entries, which is groupCount() + 1 = 3, as (?:...) captures nothing.
            EXPECT_EQ(groups, std::vector<std::string>(expected.begin(), expected.end())) << pattern << " on " << path;
            EXPECT_EQ(groups.size(), ours.groupCount() + 1) << pattern;
        }
    }
}

// Throwing at registration keeps a bad pattern from surfacing only when a request arrives. Some of
// these are valid ECMAScript, such as {2} and the lookaheads, others are broken in themselves,
// such as the reversed range [z-a].
TEST(RoutePattern, RefusesWhatItDoesNotUnderstandWhenTheRouteIsAdded) {
    for (char const* pattern : {"^/a{2}$", "^/a*?$", "^/a++$", "^/(?=a)$", "^/(?!a)$", "^/a^b$", "^/a$b$", "^/(a$",
                                "^/a)$", "^/[ab$", "^/\\1$", "^/\\b$", "*", "^/[z-a]$", "^/a\\"}) {
        EXPECT_THROW(RoutePattern{pattern}, std::invalid_argument) << pattern;
        Router router;
        EXPECT_THROW(router.add(pattern, "GET", [](Request const&, Response&) {}), std::invalid_argument) << pattern;
        WebsocketRouter websockets;
        EXPECT_THROW(websockets.add(pattern, WebsocketEndpoint{}), std::invalid_argument) << pattern;
    }
}

// A request path is outside text: matching it must not take stack in
// proportion to its length. A thread with a small stack matches the longest
// routed path against patterns whose groups take all of it.
TEST(RoutePattern, TheLongestRoutedPathMatchesOnASmallStack) {
    std::string const prefix = "/files/";
    std::string const path = prefix + std::string(MAX_ROUTED_PATH_LENGTH - prefix.size(), 'a');
    std::size_t routedGroup = 0;
    bool websocketFound = false;
    onSmallStack(256 * 1024, [&] {
        Router router;
        router.add("^/files/((a|b)*)$", "GET", [](Request const&, Response& r) { r.answer(200); });
        Request request;
        request.method = "GET";
        request.path = path;
        // The three entries are the whole path, the outer group and the last round of (a|b). Only
        // a size leaves the lambda, because request ends with it.
        if (router.find(request) != nullptr && request.pathMatch.size() == 3) routedGroup = request.pathMatch[1].size();
        WebsocketRouter websockets;
        websockets.add("^/files/(.*)$", WebsocketEndpoint{});
        websocketFound = websockets.find(path) != nullptr;
    });
    EXPECT_EQ(routedGroup, path.size() - prefix.size());
    EXPECT_TRUE(websocketFound);
}
