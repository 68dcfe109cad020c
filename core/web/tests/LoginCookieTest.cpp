/*
 * Checks both directions of the login cookie: cookieValue reads the token from request headers,
 * and loginCookie writes the cookie text, compared as one exact string so that attribute order
 * counts too.
 */
#include "ostrel/web/LoginCookie.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OstrelIot::Web;

// The token is found among the other cookies of a browser however it lays
// them out, and never under a name that only looks like its own.
TEST(LoginCookie, TheTokenIsReadFromTheCookieFieldsUnderItsOwnNameOnly) {
    struct Case {
        std::vector<std::string> fields;
        // Empty when no token is expected, whether the name is absent, differs in case or has no
        // value.
        char const* found;
    };
    std::vector<Case> const cases{
        {{"ostrel-login=abc"}, "abc"},
        {{"a=1; ostrel-login=abc; b=2"}, "abc"},
        {{"a=1;ostrel-login = abc ;b=2"}, "abc"},
        {{"ostrel-login=\"abc\""}, "abc"},
        {{"a=1", "ostrel-login=abc"}, "abc"},
        {{"ostrel-login=abc; ostrel-login=def"}, "abc"},
        {{"xostrel-login=abc; ostrel-login-2=def; Ostrel-Login=ghi"}, ""},
        {{"ostrel-login"}, ""},
        {{";;; ; ="}, ""},
        {{}, ""},
    };
    for (auto const& c : cases) {
        Headers headers;
        headers.add("Host", "127.0.0.1");
        // One header per field, so the case with two fields needs a search that goes past the
        // first.
        for (auto const& field : c.fields) headers.add("cookie", field);
        EXPECT_EQ(cookieValue(headers, "ostrel-login"), c.found) << ::testing::PrintToString(c.fields);
    }
    Request plain;
    EXPECT_EQ(loginCookie(plain, "ostrel-login", "abc", std::chrono::seconds(60)),
              "ostrel-login=abc; Path=/; Max-Age=60; HttpOnly; SameSite=Strict");
    // Only the TLS flag differs from the plain request, and it adds Secure.
    Request overTls;
    overTls.overTls = true;
    EXPECT_EQ(loginCookie(overTls, "ostrel-login", "abc", std::chrono::seconds(60)),
              "ostrel-login=abc; Path=/; Max-Age=60; HttpOnly; SameSite=Strict; Secure");
}
