// The password rules, the login password check with its lockout and ageing,
// and the digest of stored passwords.
#include "Policies.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::UserManagement;

namespace {

// The cast lets the tables name policy types by number. As the cases below use them, 7 switches
// the password rules on, 8 is the minimum length, 3 switches the character classes on, and 4, 5
// and 6 are the case, digit and special-character rules. For ageing, 1 has to be there beside 2,
// which gives the age in days.
UserPasswordPolicy password(int type, std::uint16_t value) {
    return {static_cast<UserPasswordPolicyType>(type), "", value};
}
// Type 1 with a value of 3 disables an account on its third wrong password; a value of 0 sets no
// limit.
UserAccountPolicy lockAfter(std::int16_t failures) { return {static_cast<UserAccountPolicyType>(1), "", failures}; }

constexpr auto OK = UserServerError::Ok;
constexpr auto BROKEN = UserServerError::PasswordRuleBroken;

TEST(PasswordRules, Table) {
    struct Case {
        char const* what;
        std::vector<UserPasswordPolicy> policies;
        std::string password;
        UserServerError expected;
    };
    // "\u00e4" takes two bytes: the length counts characters.
    std::string const eightUmlauts = "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4";
    // Where two policies could decide, the password is picked so that the wrong choice changes the
    // answer: "a" would break the length of 20 if type 7 with value 0 did not switch everything
    // off, and "lower" would break the second case policy if it overrode the first. Cutting two
    // bytes off the umlauts removes one whole character, leaving 14 bytes but 7 characters, so a
    // byte count would wrongly accept it.
    std::vector<Case> const cases{
        {"no policy at all", {}, "", OK},
        {"rules off disable every other rule",
         {password(7, 0), password(8, 20), password(3, 1), password(5, 1)},
         "a",
         OK},
        {"length 8 met", {password(7, 1), password(8, 8)}, "abcdefgh", OK},
        {"length 8 missed", {password(7, 1), password(8, 8)}, "abcdefg", BROKEN},
        {"length counts code points, not bytes", {password(7, 1), password(8, 8)}, eightUmlauts, OK},
        {"seven two-byte characters are too short", {password(7, 1), password(8, 8)}, eightUmlauts.substr(2), BROKEN},
        {"case rule without upper case", {password(7, 1), password(3, 1), password(4, 1)}, "lowercase", BROKEN},
        {"case rule met", {password(7, 1), password(3, 1), password(4, 1)}, "lowerCase", OK},
        {"special rule without special", {password(7, 1), password(3, 1), password(6, 1)}, "letters123", BROKEN},
        {"special rule met", {password(7, 1), password(3, 1), password(6, 1)}, "letters123!", OK},
        {"a space is no special character", {password(7, 1), password(3, 1), password(6, 1)}, "letters 123", BROKEN},
        {"a non-ASCII sign is no special character",
         {password(7, 1), password(3, 1), password(6, 1)},
         "letters\u00a7",
         BROKEN},
        {"digit rule", {password(7, 1), password(3, 1), password(5, 1)}, "NoDigits", BROKEN},
        {"first case policy wins", {password(7, 1), password(3, 1), password(4, 0), password(4, 1)}, "lower", OK},
        {"first rules policy wins", {password(7, 0), password(7, 1), password(8, 10)}, "short", OK},
        {"classes off: only the length", {password(7, 1), password(3, 0), password(4, 1), password(8, 3)}, "abc", OK},
        {"classes off, length still applies", {password(7, 1), password(3, 0), password(8, 4)}, "abc", BROKEN},
        {"a value other than 1 does not switch a class on", {password(7, 1), password(3, 1), password(5, 2)}, "x", OK},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(checkPasswordRules(c.policies, c.password), c.expected) << c.what;
    }
    // The second entry point has to agree with the first table row: without policies even an empty
    // password passes.
    EXPECT_EQ(PasswordValidator::checkSecurePassword({}, ""), OK);
}

// The steps share one user record, which the check changes in place, so their order matters: each
// expectation builds on the count the calls before it left.
TEST(LoginPasswordCheck, LocksOnTheThirdFailureAndARightPasswordResetsTheCount) {
    auto const now = TimePoint{std::chrono::hours(1000)};
    UserDefinition user{.ID = "u1", .Password = passwordDigest("secret")};
    // The first account policy decides. If the second one counted, the very first wrong password
    // would already disable the user.
    Policies const policies{.account = {lockAfter(3), lockAfter(1)}};

    EXPECT_EQ(checkUserLoginPassword(user, "wrong", policies, now), UserServerError::WrongNameOrPassword);
    EXPECT_EQ(user.FailedLoginCount, 1);
    EXPECT_EQ(checkUserLoginPassword(user, passwordDigest("secret"), policies, now), OK);
    EXPECT_EQ(user.FailedLoginCount, 0);
    // The front end sends the digest: the plain password is a wrong one.
    EXPECT_EQ(checkUserLoginPassword(user, "secret", policies, now), UserServerError::WrongNameOrPassword);
    // The count was reset to 0, the plain password made it 1 and this call makes it 2, still below
    // the limit of 3. The next failure reaches the limit and gets its own code, so a caller can
    // tell the failure that locks from an ordinary one.
    EXPECT_EQ(checkUserLoginPassword(user, "wrong", policies, now), UserServerError::WrongNameOrPassword);
    EXPECT_FALSE(user.IsDisabled);
    EXPECT_EQ(checkUserLoginPassword(user, "wrong", policies, now), UserServerError::AccountDisabledNow);
    EXPECT_TRUE(user.IsDisabled);
    EXPECT_EQ(user.FailedLoginCount, 3);

    // The built-in accounts are known by these ids. Five failures are more than the limit of 3,
    // yet they neither disable the account nor raise its count, so nobody can lock them out by
    // guessing.
    for (auto const* id : {"5b2e8d71-c4a9-4f36-9d0e-7a13f6c28b94", "e91c3a57-2d8b-4b60-a7f4-3c5e9d02b1a6"}) {
        UserDefinition builtIn{.ID = id, .Password = passwordDigest("x")};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(checkUserLoginPassword(builtIn, "wrong", policies, now), UserServerError::WrongNameOrPassword);
        }
        EXPECT_FALSE(builtIn.IsDisabled) << id;
        EXPECT_EQ(builtIn.FailedLoginCount, 0) << id;
    }

    // The stored password need not be a digest here, because it just has to differ from what is
    // sent.
    UserDefinition unlimited{.ID = "u2", .Password = "p"};
    for (int i = 0; i < 10; ++i) checkUserLoginPassword(unlimited, "wrong", {.account = {lockAfter(0)}}, now);
    EXPECT_FALSE(unlimited.IsDisabled);
}

// Every case logs in with the right password, so the answer depends on ageing alone. The password
// expires once its age reaches the limit: with 30 days, day 29 passes and day 30 does not, and a
// limit of 0 expires at the moment of the change.
TEST(LoginPasswordCheck, AgeingNeedsBothAgeingPoliciesAndCountsFromTheFirstLogin) {
    auto const day0 = TimePoint{std::chrono::hours(24 * 1000)};
    auto const right = passwordDigest("secret");
    struct Case {
        char const* what;
        bool ageing;
        std::vector<UserPasswordPolicy> policies;
        // Empty when the password has no date yet; the check then takes the login time as its
        // start, so an age of 0 days stays below a limit of 1.
        std::optional<TimePoint> lastChange;
        TimePoint at;
        UserServerError expected;
    };
    std::vector<Case> const cases{
        {"within 30 days", true, {password(1, 1), password(2, 30)}, day0, day0 + std::chrono::days(29), OK},
        {"on the 30th day",
         true,
         {password(1, 1), password(2, 30)},
         day0,
         day0 + std::chrono::days(30),
         UserServerError::PasswordExpired},
        {"age 0 expires at once", true, {password(1, 1), password(2, 0)}, day0, day0, UserServerError::PasswordExpired},
        {"only type 2: never expires", true, {password(2, 0)}, day0, day0 + std::chrono::days(999), OK},
        {"user without ageing", false, {password(1, 1), password(2, 0)}, day0, day0 + std::chrono::days(9), OK},
        {"no last change: counted from now", true, {password(1, 1), password(2, 1)}, std::nullopt, day0, OK},
    };
    for (auto const& c : cases) {
        // A starting count of 2 tells the outcomes apart: a successful login brings it to 0, an
        // expired password leaves 2. Starting from 0, both would look the same.
        UserDefinition user{.ID = "u",
                            .Password = right,
                            .PasswordAgeing = c.ageing,
                            .FailedLoginCount = 2,
                            .LastPasswordChange = c.lastChange};
        EXPECT_EQ(checkUserLoginPassword(user, right, {.password = c.policies}, c.at), c.expected) << c.what;
        // Expiry also disables the account, so the user record changes even though the password
        // was right.
        EXPECT_EQ(user.IsDisabled, c.expected == UserServerError::PasswordExpired) << c.what;
        // An expired password leaves the count as it was.
        EXPECT_EQ(user.FailedLoginCount, c.expected == OK ? 0 : 2) << c.what;
        // A missing date is filled in with the login time, also when the user has no ageing; an
        // existing one is kept.
        EXPECT_EQ(user.LastPasswordChange, c.lastChange.value_or(c.at)) << c.what;
    }
}

TEST(PasswordDigest, IsTheBase64TextOfSha1AndComparesWhole) {
    // SHA-1 gives 20 bytes, which Base64 turns into 28 characters with one "=" at the end. Stored
    // passwords depend on this exact text, so another encoding would make them all fail to match.
    EXPECT_EQ(passwordDigest("operator"), "/plvAREhzZu5DSxEybPqDa8iow1=");
    EXPECT_TRUE(sameDigest("abc", "abc"));
    EXPECT_FALSE(sameDigest("abc", "abd"));
    // A digest that is merely the beginning of the other must not match, nor may an empty one.
    EXPECT_FALSE(sameDigest("abc", "ab"));
    EXPECT_FALSE(sameDigest("", "a"));
}

}  // namespace
