// Attacks on the password throttles of the running ostrel-iot program, over
// loopback from many source addresses (127.0.0.0/8 is all loopback): every
// server that checks a password or a credential, against every attack that
// applies to it. A guesser must not get more guesses than the throttle
// allows by spreading over addresses (past each address's limit or below
// it), by mixing in a login of his own, or by
// a password change that the policies refuse.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::eventually;

namespace {

// The example project's accounts, with the password texts the operator
// front end sends at a login: the Base64 SHA-1 digests of "admin" and
// "operator". A password change takes the password itself.
constexpr char const* ADMIN_PASSWORD = "0DPiKuNIrrVmD8IUCuw1hQxNqZc=";
constexpr char const* OPERATOR_PASSWORD = "/pbdOXVqxBt0KDqSkmUtNm1zkx8=";
// The system-state server's factory password.
constexpr char const* FACTORY_PASSWORD = "admin";
// More addresses than a throttle keeps (LoginThrottleSettings::maxAddresses).
constexpr int FLOOD_ADDRESSES = 4096 + 64;

std::string json(nlohmann::json const& value) { return value.dump(); }

// One route that checks a password: how a guess and the right password go
// to it, and whether its answer judged the password (a refusal by the
// throttle is 429).
struct PasswordRoute {
    char const* name;
    std::function<std::optional<HttpAnswer>(std::string const& from, bool right)> attempt;
    // The route knows user names, so a success clears only its own name.
    bool hasNames;
};

class HostileThrottle : public ::testing::Test {
protected:
    Installation installation;
    std::unique_ptr<RunningProgram> program;
    std::uint16_t operatorPort = 0;
    std::uint16_t systemStatePort = 0;
    std::uint16_t statusPort = 0;
    std::uint64_t session = 0;

    void SetUp() override {
        program = installation.start();
        auto const foundOperator = program->operatorPort();
        ASSERT_TRUE(foundOperator) << program->logTail();
        operatorPort = *foundOperator;
        auto const foundSystem = program->reportedPort("system: Started http server on port ");
        ASSERT_TRUE(foundSystem) << program->logTail();
        systemStatePort = *foundSystem;
        auto const foundStatus = program->reportedPort("project-streamer: Started status server on port ");
        ASSERT_TRUE(foundStatus) << program->logTail();
        statusPort = *foundStatus;
        OperatorSession opened(operatorPort);
        ASSERT_TRUE(opened) << "no operator session";
        session = *opened.id;
        // User management holds the project's users once the admin logs in
        // (from an address of its own).
        ASSERT_TRUE(eventually(
            [&] {
                auto const answer =
                    operatorPost("/UserLogin", {{"name", "admin"}, {"password", ADMIN_PASSWORD}}, "127.0.0.9");
                return answer && answer->body.find(R"(\"errorCode\":0)") != std::string::npos;
            },
            20s));
    }
    void TearDown() override {
        if (!program) return;
        EXPECT_TRUE(program->alive()) << program->logTail();
        EXPECT_EQ(program->stop(), 0) << program->logTail();
    }

    // `cookie`: "name=value" for a "Cookie" field, as a browser sends it.
    std::optional<HttpAnswer> post(std::uint16_t port, std::string const& target, nlohmann::json const& body,
                                   std::string const& from, std::string const& cookie = {}) const {
        auto const fields = "Content-Type: application/json\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
        return roundTrip(port, httpRequest("POST", target, json(body), fields), 10s, from.c_str());
    }
    std::optional<HttpAnswer> operatorPost(std::string const& route, nlohmann::json const& body,
                                           std::string const& from, std::string const& cookie = {}) const {
        return post(operatorPort, route + "?sessionId=" + std::to_string(session), body, from, cookie);
    }
    std::optional<HttpAnswer> operatorLogin(char const* name, char const* password, std::string const& from) const {
        return operatorPost("/UserLogin", {{"name", name}, {"password", password}}, from);
    }

    std::vector<PasswordRoute> routes() const {
        return {
            {"operator /UserLogin",
             [this](std::string const& from, bool right) {
                 return operatorLogin("admin", right ? ADMIN_PASSWORD : "guess", from);
             },
             true},
            // At the built-in admin, which wrong passwords never lock; the new
            // password breaks the policies, so the right one changes nothing.
            {"operator /ChangeUserPassword",
             [this](std::string const& from, bool right) {
                 return operatorPost(
                     "/ChangeUserPassword",
                     {{"name", "admin"}, {"oldPassword", right ? "admin" : "guess"}, {"newPassword", "admin"}}, from);
             },
             true},
            {"system-state /api/auth",
             [this](std::string const& from, bool right) {
                 return post(systemStatePort, "/api/auth", {{"password", right ? FACTORY_PASSWORD : "guess"}}, from);
             },
             false},
            {"project streamer /api/authenticate",
             [this](std::string const& from, bool right) {
                 return post(statusPort, "/api/authenticate", {{"password", right ? FACTORY_PASSWORD : "guess"}}, from);
             },
             false},
        };
    }

    // The logins of the two passwords' throttles, and what a passed one answers.
    struct LoginRoute {
        char const* name;
        std::function<std::optional<HttpAnswer>(std::string const& from, bool right)> attempt;
        std::function<bool(std::optional<HttpAnswer> const&)> gotIn;
    };
    // What the right password from one address got, asked again as told:
    // the last answer, the tries made and the waits told.
    struct TriedAsTold {
        std::optional<HttpAnswer> last;
        int tries = 0;
        std::vector<std::string> told;
    };
    static TriedAsTold triedAsTold(LoginRoute const& route, std::string const& from);
    std::vector<LoginRoute> loginRoutes() const {
        return {
            {"operator /UserLogin",
             [this](std::string const& from, bool right) {
                 return operatorLogin("admin", right ? ADMIN_PASSWORD : "guess", from);
             },
             [](std::optional<HttpAnswer> const& answer) {
                 return answer && answer->status == 200 &&
                        answer->body.find(R"(\"errorCode\":0)") != std::string::npos;
             }},
            {"system-state /api/auth",
             [this](std::string const& from, bool right) {
                 return post(systemStatePort, "/api/auth", {{"password", right ? FACTORY_PASSWORD : "guess"}}, from);
             },
             [](std::optional<HttpAnswer> const& answer) { return answer && answer->status == 200; }},
        };
    }
};

bool refused(std::optional<HttpAnswer> const& answer) { return answer && answer->status == 429; }

// The address of the given number within a block of loopback addresses.
std::string address(int block, int number) {
    return "127." + std::to_string(block) + "." + std::to_string(number / 250) + "." + std::to_string(number % 250 + 1);
}

// The right password from one address, asked again after each refusal as
// its "Retry-After" says (as a client honours it), at most ten times.
HostileThrottle::TriedAsTold HostileThrottle::triedAsTold(LoginRoute const& route, std::string const& from) {
    TriedAsTold tried;
    while (tried.tries < 10) {
        ++tried.tries;
        tried.last = route.attempt(from, true);
        if (!refused(tried.last)) break;
        auto const retryAfter = tried.last->header("Retry-After");
        if (!retryAfter) break;  // the refusal the caller's check then shows
        tried.told.push_back(*retryAfter);
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(*retryAfter)));
    }
    return tried;
}

// The right password from the address, at the latest when the name's slow
// rate lets the next check through, is let in.
::testing::AssertionResult userGetsIn(PasswordRoute const& route, std::string const& from) {
    std::optional<HttpAnswer> legitimate;
    eventually(
        [&] {
            legitimate = route.attempt(from, true);
            return !refused(legitimate);
        },
        90s);
    if (!legitimate || legitimate->status != 200) {
        return ::testing::AssertionFailure()
               << "the right password from another address answered " << describe(legitimate);
    }
    return ::testing::AssertionSuccess();
}

TEST_F(HostileThrottle, EveryPasswordRouteHoldsAgainstEveryAttack) {
    struct Attack {
        char const* name;
        bool needsNames;
        // Runs the attack from the addresses of its block; a failure says
        // what got through.
        std::function<::testing::AssertionResult(PasswordRoute const&, int block)> run;
    };
    std::vector<Attack> const attacks{
        // A guesser with more addresses than the throttle keeps fails once
        // from each to push his shut-out address out and start afresh.
        {"a flood of new addresses", false,
         [&](PasswordRoute const& route, int block) -> ::testing::AssertionResult {
             auto const guesser = address(block, 0);
             for (int i = 0; i < 5; ++i) route.attempt(guesser, false);
             if (!refused(route.attempt(guesser, false))) {
                 return ::testing::AssertionFailure() << "five failures did not shut the address out";
             }
             for (int i = 1; i <= FLOOD_ADDRESSES; ++i) {
                 if (!route.attempt(address(block, i), false)) {
                     return ::testing::AssertionFailure() << "no answer to the guess from " << address(block, i);
                 }
             }
             // Its shut-out may have ended during the flood; kept, the
             // address's next failure shuts it out again at once.
             eventually([&] { return !refused(route.attempt(guesser, false)); }, 30s);
             auto const next = route.attempt(guesser, false);
             if (!refused(next)) {
                 return ::testing::AssertionFailure()
                        << "after the flood the guesser's address counts afresh: " << describe(next);
             }
             // A legitimate user from an address of his own still gets in.
             return userGetsIn(route, address(block + 1, 0));
         }},
        // Each address stays below its own limit: the name guessed is what
        // holds them all.
        {"a few guesses from each of many addresses", false,
         [&](PasswordRoute const& route, int block) -> ::testing::AssertionResult {
             int judged = 0;
             for (int round = 0; round < 4; ++round) {
                 for (int i = 0; i < 200; ++i) {
                     auto const answer = route.attempt(address(block, i), false);
                     if (!answer) return ::testing::AssertionFailure() << "no answer from " << address(block, i);
                     if (!refused(answer)) ++judged;
                 }
             }
             // Ten, then one check per slot of the slow rate (1 s, 2 s, 4 s, ...).
             if (judged > 30) return ::testing::AssertionFailure() << judged << " of 800 guesses judged";
             return userGetsIn(route, address(block + 1, 0));
         }},
        // Four guesses at the admin, then a login of the guesser's own, over
        // and over: the own login must not clear the guesses.
        {"a login of one's own between the guesses", true,
         [&](PasswordRoute const& route, int block) -> ::testing::AssertionResult {
             auto const guesser = address(block, 0);
             for (int round = 0; round < 5; ++round) {
                 for (int i = 0; i < 4; ++i) {
                     if (refused(route.attempt(guesser, false))) return ::testing::AssertionSuccess();
                 }
                 auto const own = operatorLogin("operator", OPERATOR_PASSWORD, guesser);
                 if (refused(own)) return ::testing::AssertionSuccess();
             }
             return ::testing::AssertionFailure() << "20 guesses with logins between them and none refused";
         }},
        // The right old password with a new one the policies refuse: the
        // answer tells whether the old one was right, so it counts.
        {"new passwords the policies refuse", true,
         [&](PasswordRoute const& route, int block) -> ::testing::AssertionResult {
             if (std::string(route.name) != "operator /ChangeUserPassword") return ::testing::AssertionSuccess();
             auto const guesser = address(block, 0);
             for (int i = 0; i < 8; ++i) {
                 auto const answer =
                     operatorPost("/ChangeUserPassword",
                                  {{"name", "admin"}, {"oldPassword", "admin"}, {"newPassword", "x"}}, guesser);
                 if (refused(answer)) return ::testing::AssertionSuccess();
                 if (!answer || answer->body != R"({"d":9})") {
                     return ::testing::AssertionFailure() << "a refused new password answered " << describe(answer);
                 }
             }
             return ::testing::AssertionFailure() << "8 refused new passwords and no shut-out";
         }},
    };
    int block = 10;
    for (auto const& route : routes()) {
        for (auto const& attack : attacks) {
            if (attack.needsNames && !route.hasNames) continue;
            EXPECT_TRUE(attack.run(route, block)) << route.name << " × " << attack.name;
            block += 2;
        }
    }
}

// Guesses sent at once from one address, each on a connection of its own:
// each takes its place among the failures when it is admitted, so that the
// address's limit is judged, however long the answers take (the password
// changes wait for the disk), and then one more each time a shut-out ends
// (1 s, then 2 s, 4 s, ...) while the burst still arrives, which on a loaded
// machine takes seconds.
TEST_F(HostileThrottle, GuessesSentAtOnceAreJudgedNoMoreThanTheLimit) {
    constexpr int GUESSES = 60;
    int block = 10;
    for (auto const& route : routes()) {
        auto const from = address(block, 0);
        std::atomic<int> judged{0};
        std::atomic<int> throttled{0};
        std::vector<std::thread> guessers;
        auto const start = std::chrono::steady_clock::now();
        for (int i = 0; i < GUESSES; ++i) {
            guessers.emplace_back([&] {
                // Judged: the password was looked at (a wrong one answers
                // 401 on the system password's routes, 200 with its code on
                // the operator's). A connection the server's share per
                // address refuses is neither.
                auto const answer = route.attempt(from, false);
                if (refused(answer)) {
                    throttled.fetch_add(1);
                } else if (answer && (answer->status == 200 || answer->status == 401)) {
                    judged.fetch_add(1);
                }
            });
        }
        for (auto& guesser : guessers) guesser.join();
        auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto const shutOutsEnded = static_cast<int>(std::floor(std::log2(seconds + 1)));
        EXPECT_GT(throttled.load(), 0) << route.name;
        EXPECT_LE(judged.load(), 5 + shutOutsEnded)
            << route.name << ": guesses judged of " << GUESSES << " sent at once, which took " << seconds << " s";
        block += 2;
    }
}

// While 300 addresses guess the owner's password non-stop, the right
// password from an address that logged in before gets in at once, and from
// a fresh address, which waits for its turn as "Retry-After" says, within
// ten tries: the name's slow rate is given out in turn, those that failed
// least first, not to whoever asks first.
TEST_F(HostileThrottle, TheOwnerGetsInWhileManyAddressesGuessHisName) {
    constexpr int ATTACKERS = 300;
    int block = 40;
    for (auto const& route : loginRoutes()) {
        auto const known = address(block + 1, 1);
        ASSERT_TRUE(route.gotIn(route.attempt(known, true))) << route.name << ": the owner's first login";

        std::atomic<bool> attacking{true};
        std::atomic<int> refusals{0};
        std::vector<std::thread> attackers;
        for (int t = 0; t < 4; ++t) {
            attackers.emplace_back([&, t] {
                for (int i = t; attacking.load(); i = (i + 4) % ATTACKERS) {
                    if (refused(route.attempt(address(block, i), false))) refusals.fetch_add(1);
                }
            });
        }
        // The name is held once the attack is refused more often than its
        // addresses' own limits allow.
        EXPECT_TRUE(eventually([&] { return refusals.load() > 2 * ATTACKERS; }, 120s)) << route.name;

        auto const fromKnown = route.attempt(known, true);
        EXPECT_TRUE(route.gotIn(fromKnown)) << route.name << ": from the known address " << describe(fromKnown);

        auto const [last, tries, told] = triedAsTold(route, address(block + 1, 2));
        attacking = false;
        for (auto& attacker : attackers) attacker.join();
        EXPECT_TRUE(route.gotIn(last)) << route.name << ": from a fresh address after " << tries
                                       << " tries, told to wait " << ::testing::PrintToString(told) << " s, "
                                       << describe(last);
        block += 2;
    }
}

// Guessers at the addresses of a block, on threads of their own until the
// object ends: each address asks again when its "Retry-After" has passed, or
// at once after a judged guess.
class PoliteGuessers {
public:
    PoliteGuessers(std::function<std::optional<HttpAnswer>(std::string const& from)> guess, int block, int count) {
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([this, guess, block, count, t] {
                std::vector<std::chrono::steady_clock::time_point> due(static_cast<std::size_t>(count));
                while (guessing.load()) {
                    bool asked = false;
                    for (int i = t; i < count && guessing.load(); i += 4) {
                        auto const now = std::chrono::steady_clock::now();
                        if (now < due[i]) continue;
                        asked = true;
                        auto const answer = guess(address(block, i));
                        if (!refused(answer)) continue;
                        told.fetch_add(1);
                        auto const retryAfter = answer->header("Retry-After");
                        due[i] = now + std::chrono::seconds(retryAfter ? std::stoi(*retryAfter) : 1);
                    }
                    if (!asked) std::this_thread::sleep_for(20ms);
                }
            });
        }
    }
    ~PoliteGuessers() {
        guessing = false;
        for (auto& thread : threads) thread.join();
    }
    PoliteGuessers(PoliteGuessers const&) = delete;
    PoliteGuessers& operator=(PoliteGuessers const&) = delete;

    // The answers that told an address to wait.
    int refusals() const { return told.load(); }

private:
    std::atomic<bool> guessing{true};
    std::atomic<int> told{0};
    std::vector<std::thread> threads;
};

// Guessers who wait as "Retry-After" tells them rarely fail, and so tie in
// line with the owner at a fresh address: 300 of them, of two /24s, hold two
// places in the round of networks, and the owner's network, another, gets
// its turn within ten tries (each as long as the server tells him).
TEST_F(HostileThrottle, AFreshAddressGetsItsTurnWithinTenTriesWhilePoliteAddressesGuess) {
    constexpr int ATTACKERS = 300;
    int block = 90;
    for (auto const& route : loginRoutes()) {
        PoliteGuessers guessers([&](std::string const& from) { return route.attempt(from, false); }, block,
                                ATTACKERS);
        EXPECT_TRUE(eventually([&] { return guessers.refusals() >= ATTACKERS; }, 120s)) << route.name;

        auto const [last, tries, told] = triedAsTold(route, address(block + 1, 1));
        EXPECT_TRUE(route.gotIn(last)) << route.name << ": from a fresh address after " << tries
                                       << " tries, told to wait " << ::testing::PrintToString(told) << " s, "
                                       << describe(last);
        block += 2;
    }
}

// The value a "Set-Cookie" field hands out under the name, once it says
// that the page's scripts and other sites' requests do not get it.
std::optional<std::string> handedOutCookie(std::optional<HttpAnswer> const& answer, std::string const& name) {
    auto const field = answer ? answer->header("Set-Cookie") : std::nullopt;
    if (!field || !field->starts_with(name + "=") || field->find("; HttpOnly") == std::string::npos ||
        field->find("; SameSite=Strict") == std::string::npos)
        return std::nullopt;
    auto const value = field->substr(name.size() + 1);
    return value.substr(0, value.find(';'));
}

// Guessers behind many addresses who wait as "Retry-After" tells them never
// fail once the name is on its slow rate, and hold the line ahead of the
// owner at a new address of their own networks. The device token his earlier
// login handed his browser gets him in at once from any address; a token of
// another user or of the other server, or a changed one, earns nothing.
TEST_F(HostileThrottle, TheOwnersDeviceTokenGetsHimInAtOnceWhilePoliteAddressesGuess) {
    constexpr int ATTACKERS = 300;
    auto const operatorLoginWith = [this](char const* name, char const* password, std::string const& from,
                                          std::string const& cookie) {
        return operatorPost("/UserLogin", {{"name", name}, {"password", password}}, from, cookie);
    };
    auto const systemLoginWith = [this](char const* password, std::string const& from, std::string const& cookie) {
        return post(systemStatePort, "/api/auth", {{"password", password}}, from, cookie);
    };
    auto const adminToken =
        handedOutCookie(operatorLoginWith("admin", ADMIN_PASSWORD, address(60, 1), ""), "ostrel-login");
    auto const operatorToken =
        handedOutCookie(operatorLoginWith("operator", OPERATOR_PASSWORD, address(60, 2), ""), "ostrel-login");
    auto const systemToken =
        handedOutCookie(systemLoginWith(FACTORY_PASSWORD, address(60, 3), ""), "ostrel-system-login");
    ASSERT_TRUE(adminToken && operatorToken && systemToken);
    auto const changed = [](std::string token) {
        token.back() = token.back() == '0' ? '1' : '0';
        return token;
    };

    struct Shown {
        char const* what;
        std::string token;
    };
    struct Route {
        char const* name;
        char const* cookie;
        std::function<std::optional<HttpAnswer>(std::string const& from, bool right, std::string const& cookie)>
            attempt;
        std::function<bool(std::optional<HttpAnswer> const&)> gotIn;
        std::string ownersToken;
        std::vector<Shown> othersTokens;
    };
    std::vector<Route> const loginRoutes{
        {"operator /UserLogin",
         "ostrel-login",
         [&](std::string const& from, bool right, std::string const& cookie) {
             return operatorLoginWith("admin", right ? ADMIN_PASSWORD : "guess", from, cookie);
         },
         [](std::optional<HttpAnswer> const& answer) {
             return answer && answer->status == 200 && answer->body.find(R"(\"errorCode\":0)") != std::string::npos;
         },
         *adminToken,
         {{"another user's token", *operatorToken},
          {"the system password's token", *systemToken},
          {"the owner's token changed", changed(*adminToken)}}},
        {"system-state /api/auth",
         "ostrel-system-login",
         [&](std::string const& from, bool right, std::string const& cookie) {
             return systemLoginWith(right ? FACTORY_PASSWORD : "guess", from, cookie);
         },
         [](std::optional<HttpAnswer> const& answer) { return answer && answer->status == 200; },
         *systemToken,
         {{"an operator's token", *adminToken}, {"the owner's token changed", changed(*systemToken)}}},
        // The same password's throttle: the browser shows its token there too.
        {"project streamer /api/authenticate",
         "ostrel-system-login",
         [&](std::string const& from, bool right, std::string const& cookie) {
             return post(statusPort, "/api/authenticate", {{"password", right ? FACTORY_PASSWORD : "guess"}}, from,
                         cookie);
         },
         [](std::optional<HttpAnswer> const& answer) { return answer && answer->status == 200; },
         *systemToken,
         {{"an operator's token", *adminToken}, {"the owner's token changed", changed(*systemToken)}}},
    };
    int block = 70;
    for (auto const& route : loginRoutes) {
        PoliteGuessers guessers([&](std::string const& from) { return route.attempt(from, false, ""); }, block,
                                ATTACKERS);
        // Every address has been told to wait at least about once: they hold
        // the line.
        EXPECT_TRUE(eventually([&] { return guessers.refusals() >= ATTACKERS; }, 120s)) << route.name;

        auto const cookie = [&](std::string const& token) { return std::string(route.cookie) + "=" + token; };
        // Fresh addresses of the guessers' own networks, whose turns come
        // after theirs: what is held back there is the token's doing.
        int fresh = ATTACKERS;
        auto const withoutToken = route.attempt(address(block, ++fresh), true, "");
        EXPECT_TRUE(refused(withoutToken))
            << route.name << ": a fresh address without a token " << describe(withoutToken);
        for (auto const& shown : route.othersTokens) {
            auto const answer = route.attempt(address(block, ++fresh), true, cookie(shown.token));
            EXPECT_TRUE(refused(answer)) << route.name << ": " << shown.what << " " << describe(answer);
        }
        auto const owner = route.attempt(address(block + 1, 1), true, cookie(route.ownersToken));
        EXPECT_TRUE(route.gotIn(owner)) << route.name << ": the owner's token from a fresh address " << describe(owner);
        EXPECT_TRUE(handedOutCookie(owner, route.cookie)) << route.name << ": a new token with the login";
        block += 2;
    }
}

}  // namespace
