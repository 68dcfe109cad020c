#include "ostrel/web/Percent.hpp"

#include <gtest/gtest.h>

using OstrelIot::Web::Percent;

TEST(Percent, DecodesByTheFrontEndsRules) {
    struct Case {
        std::string in;
        std::string out;
    };
    using namespace std::string_literals;
    Case const cases[] = {
        {"", ""},
        {"/plain/path.js", "/plain/path.js"},
        {"/a%20b", "/a b"},
        {"/%2e%2e/%2E%2E/etc", "/../../etc"},
        {"a+b", "a b"},
        {"%2B", "+"},  // an encoded plus stays a plus
        {"%41%42", "AB"},
        {"%4z", "\x04"},  // the number the two characters start with
        {"%z4", "\0"s},   // none: the byte 0
        {"%zz.x", "\0.x"s},
        {"%-1", "\0"s},  // no sign, no blanks: only hexadecimal digits count
        {"% 4", "\0"s},
        {"%ff", "\xff"},
        {"%4", "%4"},  // fewer than two characters after "%": kept
        {"%", "%"},
        {"ab%", "ab%"},
        {"%%41",
         "\0"s
         "1"},                          // "%4" is taken as the first escape's two characters
        {"%e2%82%ac", "\xe2\x82\xac"},  // bytes, not characters
    };
    for (auto const& c : cases) EXPECT_EQ(Percent::decode(c.in), c.out) << "input: " << c.in;
}
