/*
 * Tests login, token renewal, logout and password change through requests to a running server,
 * over HTTPS as well where a test calls startWithHttps. Tokens come from login() or from an answer
 * and are judged by use: an access token by whether it opens /api/projects, a refresh token by
 * whether /api/token renews it. The throttle's clock is moved by hand, so shut-out times pass
 * without waiting, and a configuration file whose writes can be held shows what the server does
 * while a password is being stored.
 */
#include "SystemStateServerFixture.hpp"

#include "ostrel/system-state/JsonWebToken.hpp"
#include "ostrel/testing/Command.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <jwt/jwt.hpp>
#pragma GCC diagnostic pop

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using nlohmann::json;

namespace {

// Decodes one dot-separated part without checking the signature: 0 is the header, 1 the claims.
// For "a.b.c" and index 1, begin moves from 0 to 2 and the next dot is at 3, so one character,
// "b", is taken. The signature is no JSON, so index 2 would throw in the parse.
json tokenPart(std::string const& token, std::size_t index) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
    auto const part = token.substr(begin, token.find('.', begin) - begin);
    return json::parse(jwt::base64_uri_decode(part.data(), part.size()));
}

// Compares the whole header map, so an extra header, such as a content type, fails the check just
// as a body would.
void expectEmpty(HttpAnswer const& answer, unsigned status, std::string const& what) {
    EXPECT_EQ(answer.status, status) << what;
    EXPECT_EQ(answer.body, "") << what;
    EXPECT_EQ(answer.headers, (std::map<std::string, std::string>{{"content-length", "0"}})) << what;
}

// The global configuration file, whose writes wait until the test lets
// them go on (a loaded card).
class HeldWrites : public GlobalConfigurationFile {
public:
    using GlobalConfigurationFile::GlobalConfigurationFile;

    // Runs on the thread that stores the password: it reports that the write has begun, then
    // blocks it until release().
    void writeGlobalConfig(ConfigurationMap const& configuration) override {
        {
            // The block ends before the real write, so the mutex is not held during file access.
            std::unique_lock lock(mutex);
            writing = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
        }
        GlobalConfigurationFile::writeGlobalConfig(configuration);
    }
    // False after a minute without a write, so that a change that never reaches the file fails the
    // test and does not hang it.
    bool waitUntilWriting() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return writing; });
    }
    // The flag stays set, so later writes pass without stopping.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are guarded by the mutex and only ever turn true. A waiter checks its flag before
    // it sleeps, so a notification sent before the wait began is not lost.
    bool writing = false;
    bool released = false;
};

}  // namespace

TEST_F(SystemStateServerTest, LoginGivesAPairOfSignedTokensOfTwentyAndThirtyMinutes) {
    auto const answer = post("/api/auth", R"({"password":"admin"})");
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.headers.at("content-length"), std::to_string(answer.body.size()));
    auto const pair = json::parse(answer.body);
    ASSERT_EQ(pair.size(), 2u) << answer.body;

    // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9,
    // a or b.
    std::regex const uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto const now = JsonWebToken::nowSeconds();
    for (auto [name, lifetime] : {std::pair{"accessToken", 1200}, std::pair{"refreshToken", 1800}}) {
        auto const token = pair.at(name).get<std::string>();
        EXPECT_EQ(tokenPart(token, 0), json::parse(R"({"alg":"HS256","typ":"JWT"})")) << name;
        auto const claims = tokenPart(token, 1);
        EXPECT_EQ(claims.size(), 2u) << claims;
        // now is read after the answer came, so a token issued a second earlier has 1199 seconds
        // left, not 1200; the tolerance of 2 covers that.
        EXPECT_NEAR(claims.at("exp").get<double>() - now, lifetime, 2) << name;
        EXPECT_TRUE(std::regex_match(claims.at("sub").get<std::string>(), uuid)) << claims;
    }
    auto const again = login();
    // Subjects have to differ between logins, because TokenSigningKeys ends a single access token
    // by its subject: with a shared one, ending one token would end the other.
    EXPECT_NE(tokenPart(again["accessToken"], 1)["sub"], tokenPart(pair["accessToken"], 1)["sub"]);

    // Two failures stay below the five that shut a client out, so both still get 401 and not 429.
    expectEmpty(post("/api/auth", R"({"password":"Admin"})"), 401, "wrong password");
    expectEmpty(post("/api/auth", R"({"password":""})"), 401, "empty password");
    // A number, a missing member, an array, form data and an empty body hold no password that
    // could be checked: 400 sets them apart from a wrong password's 401.
    for (std::string body : {R"({"password":5})", R"({"pass":"admin"})", R"(["admin"])", "password=admin", ""})
        expectEmpty(post("/api/auth", body), 400, body);
}

TEST_F(SystemStateServerTest, ARefreshTokenBuysOneNewPairAndLogoutEndsItsLogin) {
    auto const first = login();
    auto const renewal = post("/api/token", json{{"refreshToken", first["refreshToken"]}}.dump());
    ASSERT_EQ(renewal.status, 200u);
    auto const second = json::parse(renewal.body);
    EXPECT_EQ(get("/api/projects", second["accessToken"]).status, 200u);
    EXPECT_EQ(get("/api/projects", first["accessToken"]).status, 200u) << "the old access token lives on";

    // Renewal spends the refresh token, though the access token issued with it goes on working, as
    // checked above.
    expectEmpty(post("/api/token", json{{"refreshToken", first["refreshToken"]}}.dump()), 403, "used twice");
    // Neither kind of token stands in for the other: an access token gets 403 from the renewal, a
    // refresh token 401 from a checked route.
    expectEmpty(post("/api/token", json{{"refreshToken", second["accessToken"]}}.dump()), 403, "access as refresh");
    expectEmpty(get("/api/projects", second["refreshToken"]), 401, "refresh as access");
    expectEmpty(post("/api/token", R"({"refreshToken":7})"), 400, "number");
    expectEmpty(post("/api/token", "{"), 400, "not JSON");

    expectEmpty(post("/api/logout", json{{"token", second["refreshToken"]}}.dump()), 200, "logout");
    expectEmpty(post("/api/token", json{{"refreshToken", second["refreshToken"]}}.dump()), 403, "after logout");
    // An unknown token gets the same 200 as a real one, so the answer does not tell whether the
    // token existed; 400 is for a body without the "token" member.
    expectEmpty(post("/api/logout", R"({"token":"never issued"})"), 200, "unknown token");
    expectEmpty(post("/api/logout", R"({"refresh":"x"})"), 400, "no token member");
    expectEmpty(get("/api/projects", second["accessToken"]), 401, "the access token of the pair");
    // The logout named only the second refresh token, yet it reaches back over the renewal to the
    // first pair: a login is the whole chain of pairs renewed from it.
    expectEmpty(get("/api/projects", first["accessToken"]), 401, "the access token of the login's first pair");
}

// A logout ends every credential of its login, named by its refresh token or
// by any of its access tokens, on both servers; other logins go on.
TEST_F(SystemStateServerTest, ALogoutEndsEveryTokenOfItsLoginOnBothServersAndNoOther) {
    // A fatal assertion inside a helper leaves only the helper; this wrapper ends the test too,
    // which could do nothing useful without the HTTPS port.
    ASSERT_NO_FATAL_FAILURE(startWithHttps());
    auto https = [&](std::string const& token) {
        return httpCall("https", ports->httpsPort, {"GET", "/api/projects", "", {"authorization: Bearer " + token}});
    };
    // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void, and this
    // one returns the new pair.
    auto renew = [&](json const& pair) {
        auto const answer = post("/api/token", json{{"refreshToken", pair["refreshToken"]}}.dump());
        EXPECT_EQ(answer.status, 200u);
        return json::parse(answer.body);
    };
    // named picks the token that the logout presents, out of the login's first pair and the pair
    // renewed from it.
    struct Case {
        std::string what;
        std::function<std::string(json const& first, json const& renewed)> named;
    };
    for (auto const& [what, named] : std::vector<Case>{
             {"the refresh token", [](json const&, json const& renewed) { return renewed["refreshToken"]; }},
             {"the newest access token", [](json const&, json const& renewed) { return renewed["accessToken"]; }},
             {"the first access token", [](json const& first, json const&) { return first["accessToken"]; }},
         }) {
        // Each turn logs in afresh, as the logout of the turn before ended its login. other is the
        // control: it must come through untouched.
        auto const other = login();
        auto const first = login();
        auto const renewed = renew(first);
        // Shows that the token opens the HTTPS server before the logout, so that the 401 below can
        // be put down to the logout.
        ASSERT_EQ(https(first["accessToken"]).status, 200u) << what;

        expectEmpty(post("/api/logout", json{{"token", named(first, renewed)}}.dump()), 200, what);
        for (auto const& token : {first["accessToken"], renewed["accessToken"]}) {
            expectEmpty(get("/api/projects", token), 401, what + ": over HTTP");
            EXPECT_EQ(https(token).status, 401u) << what << ": over HTTPS";
        }
        expectEmpty(post("/api/token", json{{"refreshToken", renewed["refreshToken"]}}.dump()), 403,
                    what + ": renewal after the logout");
        EXPECT_EQ(get("/api/projects", other["accessToken"]).status, 200u) << what << ": another login";
        EXPECT_TRUE(renew(other)["accessToken"].is_string()) << what;
    }
}

TEST_F(SystemStateServerTest, PasswordChangeHoldsOnBothServersAtOnceAndIsStoredAsTheOpensslDigest) {
    ASSERT_NO_FATAL_FAILURE(startWithHttps());
    auto https = [&](HttpRequest const& request) { return httpCall("https", ports->httpsPort, request); };
    // Compared as text after the refused changes, so even a rewrite that altered no more than the
    // layout would show.
    auto const before = OstrelIot::Testing::readTextFile(globalConfiguration());

    expectEmpty(post("/api/changePassword", R"({"oldPassword":"wrong","newPassword":"n3w"})"), 401, "wrong old");
    expectEmpty(post("/api/changePassword", R"({"oldPassword":"admin"})"), 400, "no new password");
    expectEmpty(post("/api/changePassword", R"({"oldPassword":"admin","newPassword":null})"), 400, "null");
    EXPECT_EQ(OstrelIot::Testing::readTextFile(globalConfiguration()), before);

    expectEmpty(post("/api/changePassword", R"({"oldPassword":"admin","newPassword":"n3w pass"})"), 200, "change");
    // The text after "n3w pass" is the salt that saltAndHashPassword is expected to append. printf
    // adds no newline to the hashed input and -w0 none to the output, so the 32 digest bytes come
    // out as exactly the 44 Base64 characters that are stored.
    auto const openssl =
        OstrelIot::Testing::runCommand("printf '%s' 'n3w passVodurodove' | openssl dgst -sha256 -binary | base64 -w0");
    auto const stored = json::parse(OstrelIot::Testing::readTextFile(globalConfiguration()));
    EXPECT_EQ(stored["passwordHash"], openssl.output);
    // A change writes the whole configuration back; this setting would be gone if it wrote the
    // password's entry alone.
    EXPECT_EQ(stored["logLevel"], "info");

    EXPECT_EQ(post("/api/auth", R"({"password":"admin"})").status, 401u);
    EXPECT_EQ(post("/api/auth", R"({"password":"n3w pass"})").status, 200u);
    // Both servers check through one SystemPassword, so the old password has to fail here without
    // a restart.
    EXPECT_EQ(https({"POST", "/api/auth", R"({"password":"admin"})"}).status, 401u);
    auto const overTls = https({"POST", "/api/auth", R"({"password":"n3w pass"})"});
    ASSERT_EQ(overTls.status, 200u);
    // One pair of signing secrets: a token of one instance opens the other.
    auto const tlsToken = json::parse(overTls.body)["accessToken"].get<std::string>();
    EXPECT_EQ(get("/api/projects", tlsToken).status, 200u);
}

TEST_F(SystemStateServerTest, WrongPasswordsShutTheClientOutForADoublingTimeOnBothServersAndASuccessEndsIt) {
    ASSERT_NO_FATAL_FAILURE(startWithHttps());
    auto https = [&](HttpRequest const& request) { return httpCall("https", ports->httpsPort, request); };
    // The clock counts nanoseconds: advancing by 2 seconds adds 2,000,000,000.
    auto advance = [&](std::chrono::seconds by) { throttleClock += std::chrono::nanoseconds(by).count(); };
    auto const wrong = json{{"password", "guess"}}.dump();
    auto const right = json{{"password", "admin"}}.dump();
    // Also compares all headers: a shut-out answer has Retry-After in whole seconds and no body.
    auto expectShutOut = [&](HttpAnswer const& answer, std::string const& seconds, std::string const& what) {
        EXPECT_EQ(answer.status, 429u) << what;
        EXPECT_EQ(answer.body, "") << what;
        EXPECT_EQ(answer.headers,
                  (std::map<std::string, std::string>{{"content-length", "0"}, {"retry-after", seconds}}))
            << what;
    };

    // Five guesses are checked, spread over both servers and both password
    // routes; the fifth failure shuts the address out.
    EXPECT_EQ(post("/api/auth", wrong).status, 401u);
    EXPECT_EQ(https({"POST", "/api/auth", wrong}).status, 401u);
    EXPECT_EQ(post("/api/changePassword", R"({"oldPassword":"guess","newPassword":"x"})").status, 401u);
    EXPECT_EQ(post("/api/auth", wrong).status, 401u);
    EXPECT_EQ(https({"POST", "/api/auth", wrong}).status, 401u) << "the fifth is still checked";
    // The right password gets 429 as well. Were it let through during the wait, a guesser could go
    // on trying and spot the hit.
    expectShutOut(post("/api/auth", right), "1", "even the right password waits");
    expectShutOut(https({"POST", "/api/auth", right}), "1", "on the other server");
    expectShutOut(post("/api/changePassword", R"({"oldPassword":"admin","newPassword":"x"})"), "1", "change");
    EXPECT_EQ(post("/api/logout", R"({"token":"t"})").status, 200u) << "routes without a password are not held";

    // Each further failure doubles the wait, up to a minute.
    std::vector<std::string> waits;
    // Each round sends three requests. The first is refused and tells the current wait, which the
    // clock then skips; the second is checked, fails and doubles the wait; the third is refused
    // and tells the new one. Round one reads 1, advances a second and records 2. Refused requests
    // do not lengthen the wait, or the series would grow faster.
    for (int i = 0; i < 7; ++i) {
        advance(std::chrono::seconds(std::stoi(post("/api/auth", wrong).headers.at("retry-after"))));
        EXPECT_EQ(post("/api/auth", wrong).status, 401u);
        waits.push_back(post("/api/auth", wrong).headers["retry-after"]);
    }
    // After 32 the doubling would give 64, which the limit cuts to 60; the seventh round shows
    // that it stays there.
    EXPECT_EQ(waits, (std::vector<std::string>{"2", "4", "8", "16", "32", "60", "60"}));
    EXPECT_TRUE(log.contains("system: Too many wrong passwords from ")) << log.dump();

    // A success forgets the failures: five guesses are checked again.
    advance(std::chrono::seconds(60));
    EXPECT_EQ(post("/api/auth", right).status, 200u);
    // Had the success kept the old count, the first of these failures would shut the client out
    // again and the second would get 429.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post("/api/auth", wrong).status, 401u) << i;
    EXPECT_EQ(post("/api/auth", wrong).status, 429u);
}

// The server listens on IPv6 as well, and an IPv6 client is counted by its
// /64, as every share of the web layer counts it: wrong passwords from ::1
// shut out every address of its /64 (as the throttle the server counts in
// answers for another one), and nobody of IPv4 or of another /64.
TEST_F(SystemStateServerTest, WrongPasswordsFromAnIpv6AddressShutOutItsSlash64AndNobodyElse) {
    auto const overIpv6 = [&](std::string const& password) {
        auto const answer = OstrelIot::Testing::request(
            "POST", "http://[::1]:" + std::to_string(ports->httpPort) + "/api/auth",
            json{{"password", password}}.dump(), {"-H", "Content-Type: application/json"});
        return answer.status;
    };
    // The same five checked failures as over IPv4, all from ::1.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(overIpv6("guess"), 401) << i;
    EXPECT_EQ(overIpv6("admin"), 429) << "the right password waits too";
    EXPECT_TRUE(log.contains("system: Too many wrong passwords from ::1;")) << log.dump();
    // Asks the throttle object the server itself counts in, as no request can be sent from these
    // addresses here. A /64 is the first four groups: ::2 shares 0:0:0:0 with ::1, while
    // 0:0:0:1::1 differs in the fourth.
    EXPECT_GT(throttle->shutOutFor("::2").count(), 0) << "another address of the /64";
    EXPECT_GT(throttle->shutOutFor("0:0:0:0:ffff:ffff:ffff:ffff").count(), 0) << "the last address of the /64";
    EXPECT_EQ(throttle->shutOutFor("0:0:0:1::1").count(), 0) << "the next /64";
    EXPECT_EQ(throttle->shutOutFor("127.0.0.1").count(), 0);
    EXPECT_EQ(post("/api/auth", json{{"password", "admin"}}.dump()).status, 200u) << "over IPv4";
}

TEST_F(SystemStateServerTest, AnEmptyNewPasswordIsRefusedAndNothingIsStored) {
    auto const before = OstrelIot::Testing::readTextFile(globalConfiguration());
    // The old password is right, so the 400 can only come from the empty new one.
    expectEmpty(post("/api/changePassword", R"({"oldPassword":"admin","newPassword":""})"), 400, "empty");
    EXPECT_EQ(OstrelIot::Testing::readTextFile(globalConfiguration()), before);
    EXPECT_EQ(post("/api/auth", R"({"password":"admin"})").status, 200u);
    // Shows that the refused value did not become the password all the same.
    EXPECT_EQ(post("/api/auth", R"({"password":""})").status, 401u);
}

TEST_F(SystemStateServerTest, APasswordChangeEndsEveryTokenIssuedBeforeItEvenInTheSameSecond) {
    // Two separate logins, since a change has to end all of them and not just the one that asked.
    // Nothing here waits for the clock: the signing key is derived from the count of changes, so
    // tokens from the same second fail too.
    auto const first = login();
    auto const second = login();
    EXPECT_EQ(get("/api/projects", first["accessToken"]).status, 200u);

    expectEmpty(post("/api/changePassword", R"({"oldPassword":"admin","newPassword":"n3w"})"), 200, "change");
    for (auto const& pair : {first, second}) {
        expectEmpty(get("/api/projects", pair["accessToken"]), 401, "access token from before");
        // 401 here and 403 below tell two cases apart: the first time, the token fails because of
        // the password change; presenting it used it up, so the second time it is refused like any
        // spent token.
        expectEmpty(post("/api/token", json{{"refreshToken", pair["refreshToken"]}}.dump()), 401,
                    "refresh token from before");
    }
    expectEmpty(post("/api/token", json{{"refreshToken", first["refreshToken"]}}.dump()), 403, "presented once");

    auto const after = login("n3w");
    EXPECT_EQ(get("/api/projects", after["accessToken"]).status, 200u);
    auto const renewal = post("/api/token", json{{"refreshToken", after["refreshToken"]}}.dump());
    ASSERT_EQ(renewal.status, 200u);
    auto const renewed = json::parse(renewal.body);
    EXPECT_EQ(get("/api/projects", renewed["accessToken"]).status, 200u);

    // The next change ends these too.
    expectEmpty(post("/api/changePassword", R"({"oldPassword":"n3w","newPassword":"third"})"), 200, "again");
    // This token was signed with the key that ends in "#1"; the second change moves it on to "#2".
    // A key that changed just once would let the token live on.
    expectEmpty(get("/api/projects", renewed["accessToken"]), 401, "access token from between the changes");
    expectEmpty(post("/api/token", json{{"refreshToken", renewed["refreshToken"]}}.dump()), 401, "its refresh token");
    EXPECT_EQ(get("/api/projects", login("third")["accessToken"]).status, 200u);
}

// The system loop serves every request of both servers: storing a new
// password, which waits for the disk, must not hold them.
TEST_F(SystemStateServerTest, APasswordChangeHoldsNoOtherRequestWhileItIsStored) {
    auto file = std::make_unique<HeldWrites>(globalConfiguration());
    // Taken before the file is moved into the server, which owns it from then on; the reference
    // holds as long as that server does.
    auto& held = *file;
    // The fixture's server goes first, so that it no longer serves when its successor starts on
    // the same loop and port store.
    server.reset();
    server = composeSystemStateWebserver(broker, ports, systemLoop, std::move(file), throttle);
    server->start(plainOnly());
    struct ReleaseAtTheEnd {
        HeldWrites& held;
        ~ReleaseAtTheEnd() { held.release(); }
    } releaseAtTheEnd{held};

    // The request blocks until it is answered, and the answer waits for the held write, so it
    // needs a thread of its own.
    auto change = std::async(std::launch::async, [this] {
        return post("/api/changePassword", R"({"oldPassword":"admin","newPassword":"n3w"})");
    });
    // From here on the change is known to sit in its write; asking earlier could pass merely
    // because the write had not begun.
    ASSERT_TRUE(held.waitUntilWriting());
    // This route needs neither password nor token. A login would be no fair probe: its check waits
    // for SystemPassword's mutex, which a change keeps until the file is written.
    auto other = std::async(std::launch::async, [this] { return get("/api/version"); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the system loop waits for the password's file";
    EXPECT_EQ(other.get().status, 200u);
    // A wait of zero only looks: an answer already there would report success for a password not
    // yet on disk.
    EXPECT_EQ(change.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before it was stored";

    held.release();
    expectEmpty(change.get(), 200, "change");
    EXPECT_EQ(post("/api/auth", R"({"password":"n3w"})").status, 200u);
}
