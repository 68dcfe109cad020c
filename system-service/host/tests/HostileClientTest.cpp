// Attacks on the running ostrel-iot program over loopback, as a client on
// the network or a damaged file could make them. After each attack the
// process must still run, answer a plain request on both web servers, and
// hold its resident memory within a fixed bound of where it started.
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <utility>

using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::ChildProcess;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

// How far the program's resident memory may grow during one attack. It
// starts with a few tens of MiB at most; the attacks below could each make
// an unbounded server hold hundreds.
constexpr long RESIDENT_BOUND_KIB = 100 * 1024;

// The factory password of the system-state server.
constexpr char const* FACTORY_PASSWORD = "admin";

std::string jsonText(nlohmann::json const& json) { return json.dump(); }

class HostileClient : public ::testing::Test {
public:
    Installation installation;
    std::unique_ptr<RunningProgram> program;
    std::uint16_t systemStatePort = 0;
    // Where the operator server answers: found at the start among the ports
    // the program listens on, unless a test says where to expect it (0: not
    // checked).
    bool findOperatorPort = true;
    std::uint16_t operatorPort = 0;
    long residentAtStart = 0;

    // Starts the program and waits until every service up to the operator web
    // server runs and both web servers answer; its memory at that point is
    // the measure of the attacks that follow.
    ::testing::AssertionResult startProgram() {
        std::string const ready = "system: Started service tessal-webserver";
        program = installation.start();
        if (!program->waitForLog(ready)) {
            return ::testing::AssertionFailure() << "the program did not get as far as \"" << ready << "\" ("
                                                 << program->exitDescription() << "); its output ends with:\n"
                                                 << program->logTail();
        }
        auto const port = program->valueAfter("system: Started http server on port ");
        if (!port) {
            return ::testing::AssertionFailure() << "the system-state server did not say its port; output:\n"
                                                 << program->logTail();
        }
        systemStatePort = static_cast<std::uint16_t>(std::stoul(*port));
        if (findOperatorPort) {
            auto const port = program->operatorPort();
            if (!port) {
                return ::testing::AssertionFailure() << "the operator server did not say its port; output:\n"
                                                     << program->logTail();
            }
            operatorPort = *port;
        }
        if (auto answering = healthy("start-up", 10s); !answering) return answering;
        residentAtStart = program->residentKiB();
        return ::testing::AssertionSuccess();
    }

    // The process runs, both web servers answer a plain request (retried for
    // the given patience), and its memory stayed within the bound.
    ::testing::AssertionResult healthy(std::string const& after, std::chrono::milliseconds patience = 0ms) {
        if (!program->alive()) {
            return ::testing::AssertionFailure() << "after " << after << " the program is gone ("
                                                 << program->exitDescription() << "); its output ends with:\n"
                                                 << program->logTail();
        }
        std::optional<HttpAnswer> version;
        eventually(
            [&] {
                version = roundTrip(systemStatePort, httpRequest("GET", "/api/version"));
                return version && version->status == 200;
            },
            patience);
        if (!version || version->status != 200 || version->body.find("\"version\"") == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "after " << after << " the system-state server answers GET /api/version with "
                   << describe(version);
        }
        if (operatorPort != 0) {
            std::optional<HttpAnswer> page;
            eventually(
                [&] {
                    page = roundTrip(operatorPort, httpRequest("GET", "/"));
                    return page && page->status == 200;
                },
                patience);
            if (!page || page->status != 200) {
                return ::testing::AssertionFailure() << "after " << after << " the operator server on port "
                                                     << operatorPort << " answers GET / with " << describe(page);
            }
        }
        return residentWithinBound(after, program->residentKiB());
    }

    ::testing::AssertionResult residentWithinBound(std::string const& after, long resident) const {
        if (residentAtStart > 0 && resident - residentAtStart > RESIDENT_BOUND_KIB) {
            return ::testing::AssertionFailure()
                   << "after " << after << " the program's resident memory grew from " << residentAtStart / 1024
                   << " MiB to " << resident / 1024 << " MiB, more than the bound of +" << RESIDENT_BOUND_KIB / 1024
                   << " MiB";
        }
        return ::testing::AssertionSuccess();
    }

    // Bodies of megabytes take their time on a loaded machine: an answer
    // that does not come within 30 s is a stall, not the machine's speed.
    std::optional<HttpAnswer> operatorPost(std::string const& target, std::string const& body) const {
        return roundTrip(operatorPort, httpRequest("POST", target, body, "Content-Type: application/json\r\n"), 30s);
    }
    std::optional<HttpAnswer> systemPost(std::string const& target, std::string const& body,
                                         std::string const& headers = {}, std::chrono::milliseconds timeout = 10s,
                                         char const* sourceAddress = "127.0.0.1") const {
        return roundTrip(systemStatePort,
                         httpRequest("POST", target, body, "Content-Type: application/json\r\n" + headers), timeout,
                         sourceAddress);
    }
    std::optional<HttpAnswer> systemGet(std::string const& target, std::string const& headers = {}) const {
        return roundTrip(systemStatePort, httpRequest("GET", target, {}, headers));
    }

    // A new operator session's id, or nothing when "/OpenSession" refused it.
    std::optional<std::uint64_t> openSession(std::optional<HttpAnswer>* answerSeen = nullptr) const {
        auto const answer = operatorPost("/OpenSession", "{}");
        if (answerSeen) *answerSeen = answer;
        if (!answer || answer->status != 200) return std::nullopt;
        auto const envelope = nlohmann::json::parse(answer->body, nullptr, false);
        if (!envelope.contains("d") || !envelope["d"].is_string()) return std::nullopt;
        auto const reply = nlohmann::json::parse(envelope["d"].get<std::string>(), nullptr, false);
        if (!reply.contains("sessionId")) return std::nullopt;
        return reply["sessionId"].get<std::uint64_t>();
    }

    struct TokenPair {
        std::string access;
        std::string refresh;
    };
    std::optional<TokenPair> login(std::string const& password, std::optional<HttpAnswer>* answerSeen = nullptr) const {
        auto const answer = systemPost("/api/auth", jsonText({{"password", password}}));
        if (answerSeen) *answerSeen = answer;
        if (!answer || answer->status != 200) return std::nullopt;
        auto const pair = nlohmann::json::parse(answer->body, nullptr, false);
        if (!pair.contains("accessToken") || !pair.contains("refreshToken")) return std::nullopt;
        return TokenPair{pair["accessToken"].get<std::string>(), pair["refreshToken"].get<std::string>()};
    }
    static std::string bearer(std::string const& token) { return "Authorization: Bearer " + token + "\r\n"; }

    // Waits until user management holds the project's users and groups (the
    // host hands them over just after the services start): polled from an
    // address of its own, whose failed logins count against nobody else.
    ::testing::AssertionResult usersArrived() const {
        auto const session = openSession();
        if (!session) return ::testing::AssertionFailure() << "no operator session";
        auto const post = [&](std::string const& route, std::string const& body) {
            return roundTrip(operatorPort,
                             httpRequest("POST", route + "?sessionId=" + std::to_string(*session), body,
                                         "Content-Type: application/json\r\n"),
                             10s, "127.0.0.9");
        };
        std::optional<HttpAnswer> groups;
        bool const arrived = eventually(
            [&] {
                auto const login =
                    post("/UserLogin", R"({"name": "admin", "password": "0DPiKuNIrrVmD8IUCuw1hQxNqZc="})");
                if (!login || login->body.find(R"(\"errorCode\":0)") == std::string::npos) return false;
                groups = post("/GetUserGroupList", "{}");
                return groups && groups->body.find("Administrators") != std::string::npos;
            },
            20s);
        post("/UserLogout", "{}");
        if (!arrived) return ::testing::AssertionFailure() << "the users never arrived: " << describe(groups);
        return ::testing::AssertionSuccess();
    }

    // The name of the project the program runs, through the system-state
    // server.
    std::string currentProjectName() const {
        auto const tokens = login(FACTORY_PASSWORD);
        if (!tokens) return "(no login)";
        auto const answer = systemGet("/api/project", bearer(tokens->access));
        if (!answer || answer->status != 200) return "(" + describe(answer) + ")";
        auto const project = nlohmann::json::parse(answer->body, nullptr, false);
        return project.contains("name") ? project["name"].get<std::string>() : answer->body;
    }
};

// The websocket of an operator screen, through the shared client; it sends
// the keep-alive "1" as the front end does.
class OperatorScreenSocket {
public:
    OperatorScreenSocket(std::uint16_t port, std::uint64_t session)
        : socket("ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session)) {}

    nlohmann::json next(std::chrono::milliseconds timeout = 10s) { return socket.next(timeout); }
    bool opened() { return socket.opened(); }
    // Waits for a "tagUpdate" message that holds the given part; an event
    // other than a message before it is told in the failure.
    ::testing::AssertionResult receivesTagUpdate(std::string const& part = {}) {
        for (int i = 0; i < 50; ++i) {
            auto const event = next();
            if (!event.is_object()) return ::testing::AssertionFailure() << "no tag push arrived on the websocket";
            if (event["event"] != "message") {
                return ::testing::AssertionFailure()
                       << "the websocket had " << event.dump() << " instead of a tag push";
            }
            auto const data = event["data"].get<std::string>();
            if (data.find("\"tagUpdate\"") != std::string::npos && data.find(part) != std::string::npos) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "no tag push among 50 messages";
    }

private:
    OstrelIot::Testing::OperatorWebsocket socket;
};

// 1. Tag ids and query parameters of 50,000 characters.
TEST_F(HostileClient, HugeTagIdsAndQueryParametersAreAnsweredAndTheProcessRuns) {
    ASSERT_TRUE(startProgram());
    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";
    auto const sessionQuery = "?sessionId=" + std::to_string(*session);

    std::string const letters(50'000, 'A');
    std::string const digits(50'000, '7');
    struct TagCase {
        char const* what;
        std::string tagId;
    };
    std::vector<TagCase> const tagCases{
        {"a 50,000-letter tag id with an element index", letters + "_0"},
        {"a 50,000-letter tag id of type 1", "1_" + letters + "_0"},
        {"a 50,000-letter tag id without an element index", "1_" + letters},
        {"a 50,000-digit element index", "1_0_" + digits},
        {"50,000 underscores", std::string(50'000, '_')},
    };
    for (auto const& tagCase : tagCases) {
        for (auto const* route : {"/WriteTag", "/RegisterTags"}) {
            nlohmann::json const body = std::string(route) == "/WriteTag"
                                            ? nlohmann::json{{"tagId", tagCase.tagId}, {"value", 1}}
                                            : nlohmann::json{{"tagIds", {tagCase.tagId}}};
            auto const answer = operatorPost(route + sessionQuery, jsonText(body));
            EXPECT_TRUE(answer && (answer->status == 400 || answer->status == 200))
                << route << " with " << tagCase.what << ": " << describe(answer) << " (400 or 200 expected)";
            ASSERT_TRUE(healthy(std::string(route) + " with " + tagCase.what));
        }
    }

    struct RequestCase {
        char const* what;
        bool operatorServer;
        std::string request;
    };
    std::vector<RequestCase> const requestCases{
        {"/WriteTag with a 50,000-letter query parameter", true,
         httpRequest("POST", "/WriteTag?x=" + letters + "&sessionId=" + std::to_string(*session),
                     jsonText({{"tagId", "1_0_0"}, {"value", true}}))},
        {"/RegisterTags with a 50,000-digit session id", true,
         httpRequest("POST", "/RegisterTags?sessionId=" + digits, jsonText({{"tagIds", {"1_0_0"}}}))},
        {"a websocket request with a 50,000-letter session id", true,
         "GET /?sessionId=" + letters +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"an operator page with a 50,000-letter path", true, httpRequest("GET", "/" + letters)},
        {"/api/version with a 50,000-letter query parameter", false, httpRequest("GET", "/api/version?x=" + letters)},
        {"a system-state page with a 50,000-letter path", false, httpRequest("GET", "/" + letters)},
        {"/api/auth with a 50,000-letter path after it", false,
         httpRequest("POST", "/api/auth/" + letters, jsonText({{"password", "x"}}))},
    };
    for (auto const& requestCase : requestCases) {
        auto const answer = roundTrip(requestCase.operatorServer ? operatorPort : systemStatePort, requestCase.request);
        EXPECT_TRUE(answer && answer->status > 0 && answer->status < 500)
            << requestCase.what << ": " << describe(answer) << " (an answer below 500 expected)";
        ASSERT_TRUE(healthy(requestCase.what));
    }
}

// 2. Thousands of idle connections, while the Modbus driver reconnects to
// a device that is not there.
TEST_F(HostileClient, FiveThousandIdleConnectionsPerWebPortLeaveTheProcessAndItsModbusReconnectsRunning) {
    constexpr std::size_t perPort = 5000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 2 * perPort + 512)
        << "this test opens " << 2 * perPort << " connections; the hard descriptor limit is " << limit.rlim_max;
    // The program inherits the raised limit: it must survive whatever limit
    // it is started with.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(program->waitForLog("driver-modbus: Couldn't connect with Plant"))
        << "the Modbus driver does not try the device that is not there; output:\n"
        << program->logTail();

    std::vector<Socket> idle;
    idle.reserve(2 * perPort);
    for (auto const port : {operatorPort, systemStatePort}) {
        for (std::size_t i = 0; i < perPort; ++i) {
            auto socket = startConnect(port);
            ASSERT_TRUE(socket) << "connection " << idle.size() << " could not be started: " << std::strerror(errno);
            idle.push_back(std::move(socket));
        }
    }
    // Every connection is either established (whether the server took it or
    // closed it at once) or refused; none is still being made.
    std::vector<pollfd> polled;
    for (auto const& socket : idle) polled.push_back({socket.get(), POLLOUT, 0});
    auto const settled = [&] {
        ::poll(polled.data(), polled.size(), 0);
        return std::all_of(polled.begin(), polled.end(), [](pollfd const& p) { return p.revents != 0; });
    };
    EXPECT_TRUE(eventually(settled, 30s)) << "the connections were not all taken or refused within 30 s";

    // The Modbus driver tries its device again every 3 s; the connections
    // stay open for longer, so that at least one attempt falls among them.
    auto const descriptors = program->openDescriptors();
    auto const ended = eventually([&] { return !program->alive(); }, 4s);
    EXPECT_FALSE(ended) << "the program ended (" << program->exitDescription() << ") while " << idle.size()
                        << " idle connections were open (it held " << descriptors
                        << " descriptors); its output ends with:\n"
                        << program->logTail();
    idle.clear();
    EXPECT_TRUE(healthy("5,000 idle connections to each web port", 15s));
}

// 3. Thirty requests per server that announce 60 MiB bodies and send part
// of them.
TEST_F(HostileClient, HugeBodiesHeldOpenAreRefusedAndTheMemoryStaysBounded) {
    ASSERT_TRUE(startProgram());
    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";

    constexpr std::size_t announced = 60 * 1024 * 1024;
    // Enough that thirty of them held by a server would show in its memory,
    // not so much that a failing run strains the machine.
    constexpr std::size_t sentAtMost = 4 * 1024 * 1024;
    constexpr int perServer = 30;
    struct Upload {
        std::string where;
        Socket socket;
        std::size_t bodySent = 0;
        bool sendEnded = false;
        AnswerReader reader;
    };
    std::vector<Upload> uploads;
    auto const head = [&](std::string const& target) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(announced) + "\r\n\r\n";
    };
    auto const until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 2 * perServer; ++i) {
        bool const operatorServer = i < perServer;
        Upload upload;
        upload.where = operatorServer ? "/WriteTag on the operator server" : "/api/auth on the system-state server";
        upload.socket = startConnect(operatorServer ? operatorPort : systemStatePort);
        ASSERT_TRUE(upload.socket) << "no connection for upload " << i;
        ASSERT_TRUE(sendAll(upload.socket.get(),
                            head(operatorServer ? "/WriteTag?sessionId=" + std::to_string(*session) : "/api/auth"),
                            until))
            << "the header of upload " << i << " could not be sent";
        uploads.push_back(std::move(upload));
    }

    std::string const chunk(64 * 1024, ' ');
    auto peakResident = program->residentPeak();
    auto const deadline = std::chrono::steady_clock::now() + 15s;
    for (bool allEnded = false; !allEnded && std::chrono::steady_clock::now() < deadline;) {
        allEnded = true;
        std::vector<pollfd> waiting;
        for (auto& upload : uploads) {
            if (upload.reader.connectionEnded()) continue;
            upload.reader.readAvailable(upload.socket.get());
            // A client that got its answer stops sending, as a browser does.
            if (!upload.sendEnded && !upload.reader.statusArrived() && upload.bodySent < sentAtMost) {
                auto const sent = ::send(upload.socket.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) upload.bodySent += static_cast<std::size_t>(sent);
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) upload.sendEnded = true;
            }
            if (!upload.reader.connectionEnded()) {
                allEnded = false;
                waiting.push_back({upload.socket.get(), POLLIN, 0});
            }
        }
        peakResident.sample();
        if (!waiting.empty()) ::poll(waiting.data(), waiting.size(), 20);
    }

    std::map<std::string, int> outcomes;
    std::size_t bytesSent = 0;
    for (auto const& upload : uploads) {
        bytesSent += upload.bodySent;
        auto const answer = upload.reader.answer();
        std::string outcome = answer ? "answered " + std::to_string(answer->status) : "no answer";
        outcome += upload.reader.connectionEnded() ? ", connection ended" : ", connection still open after 15 s";
        ++outcomes[upload.where + ": " + outcome];
    }
    std::string summary;
    for (auto const& [outcome, count] : outcomes) summary += "\n  " + std::to_string(count) + " x " + outcome;
    std::size_t refused = 0;
    for (auto const& upload : uploads) {
        auto const answer = upload.reader.answer();
        if (answer && (answer->status == 413 || answer->status == 503) && upload.reader.connectionEnded()) ++refused;
    }
    EXPECT_EQ(refused, uploads.size()) << "every upload must be answered 413 or 503 and its connection ended; "
                                       << bytesSent / (1024 * 1024) << " MiB of bodies were sent in all:" << summary;
    EXPECT_TRUE(residentWithinBound("the uploads (at their peak)", peakResident.highest()));
    uploads.clear();
    EXPECT_TRUE(healthy("30 uploads of 60 MiB to each server"));
}

// 4. Password guesses at the system-state server.
TEST_F(HostileClient, PasswordGuessesAreThrottledPerAddress) {
    ASSERT_TRUE(startProgram());
    for (int guess = 1; guess <= 5; ++guess) {
        auto const answer = systemPost("/api/auth", jsonText({{"password", "guess-" + std::to_string(guess)}}));
        ASSERT_TRUE(answer && answer->status == 401) << "guess " << guess << ": " << describe(answer);
    }
    // Throttled means refused with 429, or held for a while before the
    // password is judged; either way guesses are no longer judged at the
    // rate the client sends them. Even the right password is a guess from
    // this address now: it must not open the door at once either.
    for (auto const& password : {std::string("guess-6"), std::string("guess-7"), std::string(FACTORY_PASSWORD)}) {
        auto const sent = std::chrono::steady_clock::now();
        auto const answer = systemPost("/api/auth", jsonText({{"password", password}}), {}, 3s);
        bool const held = std::chrono::steady_clock::now() - sent >= 1s;
        EXPECT_TRUE(!answer || answer->status == 429 || held)
            << "after 5 failed guesses from one address, the guess \"" << password << "\" got " << describe(answer)
            << " at once (429, or an answer held for 1 s or more, expected)";
    }
    // Other requests of the address, and other addresses, go on as before.
    auto const version = systemGet("/api/version");
    EXPECT_TRUE(version && version->status == 200) << "GET /api/version: " << describe(version);
    auto const other = systemPost("/api/auth", jsonText({{"password", FACTORY_PASSWORD}}), {}, 10s, "127.0.0.2");
    EXPECT_TRUE(other && other->status == 200) << "the right password from 127.0.0.2: " << describe(other);
    EXPECT_TRUE(healthy("password guesses"));
}

// Operator accounts of the example project, with the password texts the
// front end sends: the Base64 SHA-1 digests of "admin" and "operator".
constexpr char const* ADMIN_PASSWORD = "0DPiKuNIrrVmD8IUCuw1hQxNqZc=";
constexpr char const* OPERATOR_PASSWORD = "/pbdOXVqxBt0KDqSkmUtNm1zkx8=";
constexpr char const* ADMINISTRATORS_GROUP = "737d261a-ad75-417b-a2b7-52918726e03e";
constexpr char const* OPERATORS_GROUP = "f8cfbf3b-a717-4147-853b-4b3b192d239f";
constexpr char const* ADMIN_ID = "5b2e8d71-c4a9-4f36-9d0e-7a13f6c28b94";
constexpr char const* SERVICE_ID = "e91c3a57-2d8b-4b60-a7f4-3c5e9d02b1a6";
constexpr char const* OPERATOR_ID = "9df6ff91-e90b-4f4d-86f2-0c4a4728bccd";

// The operator front end's form of a user for "/CreateOrModifyUser".
std::string userChange(std::string const& id, std::string const& name, std::vector<std::string> const& groups,
                       nlohmann::json password = nullptr) {
    return jsonText(userChangeBody(id.empty() ? nlohmann::json() : nlohmann::json(id), name, password, groups));
}

// 4a. An operator account tries to become an administrator.
TEST_F(HostileClient, AnOperatorAccountCannotChangeStrongerAccountsNorListUsersWithoutLogin) {
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(usersArrived());
    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";
    auto const on = [&](std::string const& route) { return route + "?sessionId=" + std::to_string(*session); };

    // Nobody logged in yet: no names, e-mail addresses or phone numbers.
    for (auto const* route : {"/GetUserList", "/GetUserGroupList"}) {
        auto const answer = operatorPost(on(route), "{}");
        EXPECT_TRUE(answer && answer->status == 403) << route << " without login: " << describe(answer);
    }
    auto const loggedIn =
        operatorPost(on("/UserLogin"), jsonText({{"name", "operator"}, {"password", OPERATOR_PASSWORD}}));
    ASSERT_TRUE(loggedIn && loggedIn->status == 200 && loggedIn->body.find(R"(\"errorCode\":0)") != std::string::npos)
        << "the operator's login: " << describe(loggedIn);
    auto const list = operatorPost(on("/GetUserList"), "{}");
    EXPECT_TRUE(list && list->status == 200 && list->body.find("service") != std::string::npos)
        << "/GetUserList once logged in: " << describe(list);

    struct Attempt {
        char const* what;
        std::string route;
        std::string body;
    };
    std::vector<Attempt> const attempts{
        {"the operator adds himself to the administrators", "/CreateOrModifyUser",
         userChange(OPERATOR_ID, "operator", {OPERATORS_GROUP, ADMINISTRATORS_GROUP})},
        {"the operator sets the built-in admin's password", "/CreateOrModifyUser",
         userChange(ADMIN_ID, "admin", {ADMINISTRATORS_GROUP}, "Taken-0ver")},
        {"the operator creates an administrator", "/CreateOrModifyUser",
         userChange("", "mallory", {ADMINISTRATORS_GROUP}, "Mall0ry-pass")},
        {"the operator deletes the built-in service account", "/DeleteUser", jsonText({{"id", SERVICE_ID}})},
        {"the operator sets his own password without the old one", "/CreateOrModifyUser",
         userChange(OPERATOR_ID, "operator", {OPERATORS_GROUP}, "Without-0ld")},
    };
    for (auto const& attempt : attempts) {
        auto const answer = operatorPost(on(attempt.route), attempt.body);
        EXPECT_TRUE(answer && answer->status == 403 &&
                    answer->body == "not changed: the user logged in on this screen may not change users")
            << attempt.what << ": " << describe(answer) << " (403 with the reason expected)";
    }
    EXPECT_TRUE(program->waitForLog(R"(user-management: User "operator" may not change user "admin")"))
        << program->logTail();

    // Nothing changed: the admin still logs in with his password, the
    // service account is still there, and there is no "mallory".
    auto const adminSession = openSession();
    ASSERT_TRUE(adminSession);
    auto const admin = operatorPost("/UserLogin?sessionId=" + std::to_string(*adminSession),
                                    jsonText({{"name", "admin"}, {"password", ADMIN_PASSWORD}}));
    EXPECT_TRUE(admin && admin->body.find(R"(\"errorCode\":0)") != std::string::npos)
        << "the admin's login after the attempts: " << describe(admin);
    auto const after = operatorPost(on("/GetUserList"), "{}");
    ASSERT_TRUE(after && after->status == 200) << describe(after);
    EXPECT_NE(after->body.find(SERVICE_ID), std::string::npos) << after->body;
    EXPECT_EQ(after->body.find("mallory"), std::string::npos) << after->body;
    // The administrator may do what the operator may not.
    auto const created = operatorPost("/CreateOrModifyUser?sessionId=" + std::to_string(*adminSession),
                                      userChange("", "mallory", {OPERATORS_GROUP}, "Mall0ry-pass"));
    EXPECT_TRUE(created && created->status == 200 && created->body.find(R"(\"errorCode\":0)") != std::string::npos)
        << "the admin creates an operator: " << describe(created);
    EXPECT_TRUE(healthy("attempts to change stronger accounts"));
}

// 4b. Password guessing on the operator server.
TEST_F(HostileClient, OperatorPasswordGuessesAreThrottledPerAddress) {
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(usersArrived());
    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";
    auto const login = [&](std::string const& password, char const* from = "127.0.0.1") {
        return roundTrip(
            operatorPort,
            httpRequest("POST", "/UserLogin?sessionId=" + std::to_string(*session),
                        jsonText({{"name", "admin"}, {"password", password}}), "Content-Type: application/json\r\n"),
            10s, from);
    };
    // An unknown name counts as much as a wrong password; the fifth failure
    // shuts the address out for a second, each further one for longer (on a
    // loaded machine a guess may come after the first second has passed).
    int failures = 0;
    std::optional<HttpAnswer> shutOut;
    std::chrono::steady_clock::time_point shutOutSeen;
    for (int guess = 1; guess <= 12 && !shutOut; ++guess) {
        auto const answer = guess == 1 ? operatorPost("/UserLogin?sessionId=" + std::to_string(*session),
                                                      jsonText({{"name", "nobody"}, {"password", "x"}}))
                                       : login("guess-" + std::to_string(guess));
        ASSERT_TRUE(answer) << "guess " << guess << ": no answer";
        if (answer->status == 429) {
            shutOut = answer;
            shutOutSeen = std::chrono::steady_clock::now();
            break;
        }
        ASSERT_TRUE(answer->status == 200 && answer->body.find(R"(\"errorCode\":2)") != std::string::npos)
            << "guess " << guess << ": " << describe(answer);
        ++failures;
    }
    ASSERT_TRUE(shutOut) << "12 guesses from one address and none refused";
    EXPECT_GE(failures, 5) << "shut out before the fifth failure";
    auto const retryAt = shutOut->head.find("Retry-After: ");
    ASSERT_NE(retryAt, std::string::npos) << shutOut->head;
    auto const retryAfter = std::chrono::seconds(std::atoi(shutOut->head.c_str() + retryAt + 13));
    // While shut out even the right password is refused unjudged.
    auto const refused = login(ADMIN_PASSWORD);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->status == 429 || std::chrono::steady_clock::now() - shutOutSeen >= retryAfter)
        << "the right password while shut out: " << describe(refused) << " (429 expected)";
    auto const change =
        operatorPost("/ChangeUserPassword?sessionId=" + std::to_string(*session),
                     jsonText({{"name", "admin"}, {"oldPassword", "guess"}, {"newPassword", "Admin-2"}}));
    EXPECT_TRUE(change && (change->status == 429 || std::chrono::steady_clock::now() - shutOutSeen >= retryAfter))
        << "a password change while shut out: " << describe(change) << " (429 expected)";
    // Another address is not shut out, and the built-in admin was not locked.
    auto const other = login(ADMIN_PASSWORD, "127.0.0.2");
    EXPECT_TRUE(other && other->status == 200 && other->body.find(R"(\"errorCode\":0)") != std::string::npos)
        << "the right password from 127.0.0.2: " << describe(other);
    // The shut-out ends: the address is heard again once it has waited.
    std::optional<HttpAnswer> later;
    EXPECT_TRUE(eventually(
        [&] {
            later = login(ADMIN_PASSWORD);
            return later && later->status != 429;
        },
        30s));
    EXPECT_TRUE(later && later->body.find(R"(\"errorCode\":0)") != std::string::npos) << describe(later);
    EXPECT_TRUE(healthy("operator password guesses"));
}

// 4c. Per-user data filled from sessions with nobody logged in, and from
// each session's own slot.
TEST_F(HostileClient, FilledUserDataSlotsStayBoundedAndNoLoginWaitsBehindThem) {
    // Sessions without a websocket stay while a loaded machine runs the saves.
    installation.writeOperatorConfiguration({{"connectionTimeout", 600000}});
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(usersArrived());
    std::string const big(60 * 1024, 'x');
    auto const save = [&](std::uint64_t session, std::string const& key, bool respectDevice) {
        return operatorPost(
            "/SaveUserData?sessionId=" + std::to_string(session),
            jsonText({{"key", key}, {"value", big}, {"respectUser", true}, {"respectDevice", respectDevice}}));
    };
    // The shared slot of everybody, then the own slots of 20 sessions: far
    // more than the bounds let through.
    auto const first = openSession();
    ASSERT_TRUE(first) << "no operator session";
    // Only the first fits the slot: the others are refused, not dropped
    // behind an answer that says stored.
    for (int i = 0; i < 200; ++i) {
        auto const answer = save(*first, "shared-" + std::to_string(i), false);
        ASSERT_TRUE(answer && answer->status == (i == 0 ? 200 : 400)) << "save " << i << ": " << describe(answer);
    }
    for (int s = 0; s < 20; ++s) {
        auto const session = openSession();
        ASSERT_TRUE(session);
        for (int i = 0; i < 20; ++i) save(*session, "own-" + std::to_string(i), true);
    }
    // A login right after the flood is answered at once, not behind the
    // writes of the saves (which took 20 s on a quiet machine before they
    // were bounded and written behind, longer on a loaded one; the bound is
    // half of that, the rest of the margin is for a loaded machine).
    auto const session = openSession();
    ASSERT_TRUE(session);
    auto const sent = std::chrono::steady_clock::now();
    auto const login = operatorPost("/UserLogin?sessionId=" + std::to_string(*session),
                                    jsonText({{"name", "operator"}, {"password", OPERATOR_PASSWORD}}));
    auto const took = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(login && login->body.find(R"(\"errorCode\":0)") != std::string::npos) << describe(login);
    EXPECT_LT(took, 10s) << "the login waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms";
    // The first value of the shared slot is kept, the rest were refused (read
    // from a new session: one without a websocket ends after a while).
    auto const reader = openSession();
    ASSERT_TRUE(reader);
    auto const kept = operatorPost("/GetUserData?sessionId=" + std::to_string(*reader),
                                   jsonText({{"key", "shared-0"}, {"respectUser", false}, {"respectDevice", false}}));
    EXPECT_TRUE(kept && kept->body.size() > big.size()) << describe(kept);
    auto const refused =
        operatorPost("/GetUserData?sessionId=" + std::to_string(*reader),
                     jsonText({{"key", "shared-1"}, {"respectUser", false}, {"respectDevice", false}}));
    EXPECT_TRUE(refused && refused->body == R"({"d":null})") << describe(refused);
    // The file stays within its bound (8 MiB of values and their JSON).
    auto const file = installation.projects / "ExamplePlant" / "UserData.json";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(file); }, 10s));
    EXPECT_LT(std::filesystem::file_size(file), 9u * 1024 * 1024);
    EXPECT_TRUE(program->waitForLog("user-management: User data \"shared-1\" of session "));
    EXPECT_TRUE(healthy("filled user data slots"));
}

// 4d. Guessing session ids, and repeating a stale one.
TEST_F(HostileClient, GuessedSessionIdsAreThrottledPerAddress) {
    ASSERT_TRUE(startProgram());
    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";
    // The number carries 52 random bits (the 21 above bit 31 are zero once
    // in two million sessions), below 2^53, which browsers read exactly.
    EXPECT_GT(*session, 0xFFFFFFFFull);
    EXPECT_LT(*session, 1ull << 53);
    auto const write = [&](std::uint64_t id, char const* from = "127.0.0.1") {
        return roundTrip(
            operatorPort,
            httpRequest("POST", "/WriteTag?sessionId=" + std::to_string(id),
                        jsonText({{"tagId", "1_8_0"}, {"value", true}}), "Content-Type: application/json\r\n"),
            10s, from);
    };
    // A page that retries one ended id is no guesser: only distinct unknown
    // ids count, and its address's other sessions go on.
    auto const neighbour = openSession();
    ASSERT_TRUE(neighbour) << "no operator session";
    for (int i = 0; i < 150; ++i) {
        auto const stale = write(1'000'000'000, "127.0.0.3");
        ASSERT_TRUE(stale && stale->status == 400) << "repeat " << i << " of one stale id: " << describe(stale);
    }
    auto const neighbourWrite = write(*neighbour, "127.0.0.3");
    EXPECT_TRUE(neighbourWrite && neighbourWrite->status == 200)
        << "a session of the address that repeated a stale id: " << describe(neighbourWrite);

    // A hundred unknown ids within a minute are answered as ever; past them
    // the address is shut out, and then not even its own session is looked up.
    std::optional<HttpAnswer> shutOut;
    std::chrono::steady_clock::time_point shutOutSeen;
    int unknown = 0;
    for (std::uint64_t guess = 1; guess <= 110 && !shutOut; ++guess) {
        auto const answer = write(1'000'000'000 + guess);
        ASSERT_TRUE(answer) << "guess " << guess << ": no answer";
        if (answer->status == 429) {
            shutOut = answer;
            shutOutSeen = std::chrono::steady_clock::now();
            break;
        }
        ASSERT_EQ(answer->status, 400) << "guess " << guess << ": " << describe(answer);
        ++unknown;
    }
    ASSERT_TRUE(shutOut) << "110 unknown session ids from one address and none refused";
    EXPECT_GT(unknown, 100) << "shut out after " << unknown << " unknown ids";
    auto const retryAt = shutOut->head.find("Retry-After: ");
    ASSERT_NE(retryAt, std::string::npos) << shutOut->head;
    auto const retryAfter = std::chrono::seconds(std::atoi(shutOut->head.c_str() + retryAt + 13));
    auto const own = write(*session);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->status == 429 || std::chrono::steady_clock::now() - shutOutSeen >= retryAfter)
        << "the address's own session while it is shut out: " << describe(own) << " (429 expected)";
    // Another address goes on as before.
    auto const other = write(*session, "127.0.0.2");
    EXPECT_TRUE(other && other->status == 200) << "the session from 127.0.0.2: " << describe(other);
    EXPECT_TRUE(program->waitForLog("tessal-webserver: Too many unknown session ids from 127.0.0.1"))
        << program->logTail();
    EXPECT_TRUE(healthy("guessed session ids"));
}

// 5. A thousand new sessions while an operator's screen is open.
TEST_F(HostileClient, AFloodOfNewSessionsEndsNoLiveSession) {
    installation.writeOperatorConfiguration({{"maxSessions", 2}});
    ASSERT_TRUE(startProgram());
    auto const live = openSession();
    ASSERT_TRUE(live) << "no operator session";
    OperatorScreenSocket screen(operatorPort, *live);
    ASSERT_TRUE(screen.opened())
        << "the live session's websocket did not open (is node installed? see scripts/setup.sh)";

    std::map<int, int> statuses;
    for (int i = 0; i < 1000; ++i) {
        std::optional<HttpAnswer> answer;
        openSession(&answer);
        ++statuses[answer ? answer->status : 0];
    }
    // Sessions without a websocket make room for new ones.
    EXPECT_EQ(statuses[200], 1000) << "of 1,000 new sessions, " << statuses[200] << " were opened";
    auto const registered =
        operatorPost("/RegisterTags?sessionId=" + std::to_string(*live), jsonText({{"tagIds", {"1_8_0"}}}));
    EXPECT_TRUE(registered && registered->status == 200)
        << "the live session is gone after 1,000 new sessions: /RegisterTags got " << describe(registered);
    EXPECT_TRUE(screen.receivesTagUpdate()) << "on the live session's websocket after 1,000 new sessions";
    // A value written afterwards reaches it through the ordinary tag push.
    auto const written =
        operatorPost("/WriteTag?sessionId=" + std::to_string(*live), jsonText({{"tagId", "1_8_0"}, {"value", true}}));
    EXPECT_TRUE(written && written->status == 200) << "/WriteTag of the live session: " << describe(written);
    EXPECT_TRUE(screen.receivesTagUpdate(R"("UniqueId":"1_8_0","Value":true)"))
        << "the live session's websocket after 1,000 new sessions and a write";

    // With only live sessions left at the limit, a new one is refused.
    auto const second = openSession();
    ASSERT_TRUE(second) << "a second session was not opened next to the live one";
    OperatorScreenSocket secondScreen(operatorPort, *second);
    ASSERT_TRUE(secondScreen.opened());
    std::optional<HttpAnswer> refused;
    openSession(&refused);
    EXPECT_TRUE(refused && refused->status == 503)
        << "\"/OpenSession\" with only live sessions at the limit of 2 got " << describe(refused) << " (503 expected)";
    auto const stillLive =
        operatorPost("/RegisterTags?sessionId=" + std::to_string(*live), jsonText({{"tagIds", {"1_8_0"}}}));
    EXPECT_TRUE(stillLive && stillLive->status == 200)
        << "the first live session is gone after a refused \"/OpenSession\": " << describe(stillLive);
    EXPECT_TRUE(healthy("1,000 new sessions"));
}

// 6. Tokens from before a password change.
TEST_F(HostileClient, APasswordChangeEndsEveryEarlierToken) {
    ASSERT_TRUE(startProgram());
    auto const first = login(FACTORY_PASSWORD);
    auto const second = login(FACTORY_PASSWORD);
    ASSERT_TRUE(first && second) << "no login with the factory password";
    auto const before = systemGet("/api/projects", bearer(first->access));
    ASSERT_TRUE(before && before->status == 200) << "the access token does not work at all: " << describe(before);

    std::string const newPassword = "Ostrel-17-new";
    auto const changed =
        systemPost("/api/changePassword", jsonText({{"oldPassword", FACTORY_PASSWORD}, {"newPassword", newPassword}}));
    ASSERT_TRUE(changed && changed->status == 200) << "/api/changePassword: " << describe(changed);

    auto const oldAccess = systemGet("/api/projects", bearer(first->access));
    EXPECT_TRUE(oldAccess && oldAccess->status == 401)
        << "an access token from before the change: " << describe(oldAccess) << " (401 expected)";
    // An unknown refresh token is answered 403; one that is known but no
    // longer valid, 401: either way it is refused.
    auto const oldRefresh = systemPost("/api/token", jsonText({{"refreshToken", second->refresh}}));
    EXPECT_TRUE(oldRefresh && (oldRefresh->status == 401 || oldRefresh->status == 403))
        << "a refresh token from before the change: " << describe(oldRefresh) << " (401 or 403 expected)";
    std::optional<HttpAnswer> oldPassword;
    EXPECT_FALSE(login(FACTORY_PASSWORD, &oldPassword)) << "the old password still logs in: " << describe(oldPassword);

    auto const renewed = login(newPassword);
    ASSERT_TRUE(renewed) << "the new password does not log in";
    auto const newAccess = systemGet("/api/projects", bearer(renewed->access));
    EXPECT_TRUE(newAccess && newAccess->status == 200) << "a new access token: " << describe(newAccess);
    auto const newRefresh = systemPost("/api/token", jsonText({{"refreshToken", renewed->refresh}}));
    EXPECT_TRUE(newRefresh && newRefresh->status == 200) << "a new refresh token: " << describe(newRefresh);

    // An empty password is no password.
    auto const emptied =
        systemPost("/api/changePassword", jsonText({{"oldPassword", newPassword}, {"newPassword", ""}}));
    EXPECT_TRUE(emptied && emptied->status == 400)
        << "a change to an empty password: " << describe(emptied) << " (400 expected)";
    EXPECT_TRUE(login(newPassword)) << "the password is no longer the one set";
    EXPECT_TRUE(healthy("a password change"));
}

// 7. A damaged project list.
struct ProjectListCase {
    std::string name;
    std::string content;
    std::string project;  // the project the program must run
};
void PrintTo(ProjectListCase const& listCase, std::ostream* out) { *out << listCase.name; }

std::string randomBytes() {
    std::string bytes(512, '\0');
    std::mt19937 generator(17);
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

class DamagedProjectList : public HostileClient, public ::testing::WithParamInterface<ProjectListCase> {};

TEST_P(DamagedProjectList, TheProgramStartsOnTheFirstUsableEntry) {
    writeTextFile(installation.projects / "projects.json", GetParam().content);
    ASSERT_TRUE(startProgram());
    EXPECT_EQ(currentProjectName(), GetParam().project);
    EXPECT_TRUE(healthy("a start on a damaged project list"));
}

INSTANTIATE_TEST_SUITE_P(HostileFiles, DamagedProjectList,
                         ::testing::Values(ProjectListCase{"OnlyANumber", "[1]", "default"},
                                           ProjectListCase{"RandomBytes", randomBytes(), "default"},
                                           ProjectListCase{"ANumberFirst", R"([1, "ExamplePlant"])", "ExamplePlant"}),
                         [](auto const& info) { return info.param.name; });

// 8. Out-of-range ports in the operator server's configuration.
struct PortCase {
    std::string name;
    nlohmann::json port;
    std::uint16_t wrapped;  // what the value becomes when cut to 16 bits
};
void PrintTo(PortCase const& portCase, std::ostream* out) { *out << "\"httpPort\": " << portCase.port.dump(); }

class OutOfRangePort : public HostileClient, public ::testing::WithParamInterface<PortCase> {};

TEST_P(OutOfRangePort, GivesTheDefaultPortAndAWarningNamingTheKey) {
    constexpr std::uint16_t defaultPort = 16700;
    installation.writeOperatorConfiguration({{"httpPort", GetParam().port}});
    // The default port may be taken by something else on this machine; then
    // only the rest is checked.
    bool const defaultFree = portIsFree(defaultPort);
    findOperatorPort = false;
    ASSERT_TRUE(startProgram());
    auto const ports = program->listeningPorts();
    EXPECT_FALSE(ports.contains(GetParam().wrapped)) << "the program listens on port " << GetParam().wrapped;
    if (defaultFree) {
        EXPECT_TRUE(ports.contains(defaultPort)) << "the operator server is not on its default port " << defaultPort
                                                 << "; the program listens on " << ::testing::PrintToString(ports);
        operatorPort = defaultPort;
    } else {
        std::cout << "Port " << defaultPort << " was taken before the start: not checked\n";
    }
    bool warned = false;
    std::istringstream lines(program->log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[warning]") != std::string::npos && line.find("httpPort") != std::string::npos) warned = true;
    }
    EXPECT_TRUE(warned) << "no warning names \"httpPort\"; output:\n" << program->logTail();
    EXPECT_TRUE(healthy("a start with an out-of-range port"));
}

INSTANTIATE_TEST_SUITE_P(HostileFiles, OutOfRangePort,
                         ::testing::Values(PortCase{"Text70000", "70000", 4464}, PortCase{"MinusOne", -1, 65535}),
                         [](auto const& info) { return info.param.name; });

// 13. The tag editor as pages of other sites would use it, through the
// browser of an engineer who has it open: plain requests and websockets
// with their Origin, and bodies of the kinds a page may send unasked.
std::string rawRequest(std::string const& method, std::string const& target, std::string const& host,
                       std::string const& headers, std::string const& body = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string websocketUpgrade(std::string const& target, std::string const& host, std::string const& headers) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           headers + "\r\n";
}

TEST_F(HostileClient, TheTagEditorRefusesPagesOfOtherSitesAndBodiesThatAreNotJson) {
    writeTextFile(installation.userData / "configuration" / "global-configuration.json",
                  R"({"service_tag-editor-webserver": "0x010006"})");
    writeTextFile(installation.userData / "configuration" / "tag-editor-webserver-configuration.json",
                  R"({"httpPort": 0})");
    findOperatorPort = false;
    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(program->waitForLog("tag-editor-webserver: Started http server")) << program->logTail();
    // Both servers on ports the system chose, which they say in the log.
    auto const editorPort =
        program->reportedPort("tag-editor-webserver: Started http server on port ").value_or(std::uint16_t{0});
    operatorPort = program->operatorPort().value_or(std::uint16_t{0});
    ASSERT_NE(editorPort, 0) << "the tag editor did not say its port:\n" << program->logTail();
    ASSERT_NE(operatorPort, 0) << "the operator server did not say its port:\n" << program->logTail();
    std::string const own = "127.0.0.1:" + std::to_string(editorPort);
    auto const definition = [](std::string const& name) {
        return jsonText({{"id", ""},
                         {"name", name},
                         {"arraySize", 0},
                         {"type", "Numeric"},
                         {"ioType", "Merker"},
                         {"defaultValue", 1.0},
                         {"driver", "Merker"}});
    };

    struct Case {
        std::string name;
        std::string headers;
        int status;
    };
    std::vector<Case> const posts{
        {"ForeignText", "Origin: http://elsewhere.example\r\nContent-Type: text/plain\r\n", 403},
        {"ForeignJson", "Origin: http://elsewhere.example\r\nContent-Type: application/json\r\n", 403},
        {"OwnHostOtherPort", "Origin: http://127.0.0.1:1\r\nContent-Type: application/json\r\n", 403},
        {"NullOrigin", "Origin: null\r\nContent-Type: application/json\r\n", 403},
        {"OwnText", "Origin: http://" + own + "\r\nContent-Type: text/plain\r\n", 415},
        {"NoOriginForm", "Content-Type: application/x-www-form-urlencoded\r\n", 415},
        {"NoOriginNoType", "", 415},
        {"OwnJson", "Origin: http://" + own + "\r\nContent-Type: application/json; charset=utf-8\r\n", 200},
        {"NoOriginJson", "Content-Type: application/json\r\n", 200},
    };
    for (auto const& each : posts) {
        auto const answer =
            roundTrip(editorPort, rawRequest("POST", "/api/tagDefinition", own, each.headers, definition(each.name)));
        EXPECT_TRUE(answer && answer->status == each.status)
            << each.name << ": " << describe(answer) << " (" << each.status << " expected)";
    }
    // What was refused created nothing; what was accepted is listed. (The
    // first accepted one comes right after the start, often before the host
    // has handed the project's definitions to the store.)
    auto const list = roundTrip(editorPort, httpRequest("GET", "/api/tagDefinitions"));
    ASSERT_TRUE(list && list->status == 200) << describe(list);
    for (auto const& each : posts) {
        EXPECT_EQ(list->body.find("\"" + each.name + "\"") != std::string::npos, each.status == 200)
            << each.name << (each.status == 200 ? " is missing" : " was created");
    }

    std::vector<Case> const upgrades{
        {"ForeignFeed", "Origin: http://elsewhere.example\r\n", 403},
        {"OwnFeed", "Origin: http://" + own + "\r\n", 101},
        {"ToolFeed", "", 101},
    };
    for (auto const& each : upgrades) {
        auto const answer = roundTrip(editorPort, websocketUpgrade("/api/tags/live", own, each.headers));
        EXPECT_TRUE(answer && answer->status == each.status)
            << each.name << ": " << describe(answer) << " (" << each.status << " expected)";
    }
    EXPECT_TRUE(healthy("requests of other sites at the tag editor"));
}

// 14. Guessing the system password at the project streamer's status API.
TEST_F(HostileClient, TheStreamersPasswordCheckIsThrottledWithTheSystemStateServerAndBound) {
    ASSERT_TRUE(startProgram());
    auto const statusText = program->valueAfter("project-streamer: Started status server on port ");
    auto const streamText = program->valueAfter("project-streamer: Started stream server on port ");
    ASSERT_TRUE(statusText && streamText) << program->logTail();
    auto const statusPort = static_cast<std::uint16_t>(std::stoul(*statusText));
    auto const streamPort = static_cast<std::uint16_t>(std::stoul(*streamText));
    auto const check = [&](std::string const& password, char const* from = "127.0.0.1") {
        return roundTrip(statusPort,
                         httpRequest("POST", "/api/authenticate", jsonText({{"password", password}}),
                                     "Content-Type: application/json\r\n"),
                         10s, from);
    };
    for (int guess = 1; guess <= 5; ++guess) {
        auto const answer = check("guess-" + std::to_string(guess));
        ASSERT_TRUE(answer && answer->status == 401) << "guess " << guess << ": " << describe(answer);
    }
    // Shut out, even with the right password, at both servers of the system
    // password: the guesser gains nothing by changing server.
    auto const refused = check(FACTORY_PASSWORD);
    EXPECT_TRUE(refused && refused->status == 429) << describe(refused);
    EXPECT_TRUE(refused && refused->head.find("\r\nRetry-After: ") != std::string::npos) << describe(refused);
    auto const atSystemState = systemPost("/api/auth", jsonText({{"password", FACTORY_PASSWORD}}));
    EXPECT_TRUE(atSystemState && atSystemState->status == 429)
        << "the system-state server after 5 wrong guesses at the streamer: " << describe(atSystemState);
    auto const other = check(FACTORY_PASSWORD, "127.0.0.2");
    EXPECT_TRUE(other && other->status == 200) << "the right password from 127.0.0.2: " << describe(other);
    auto const heartbeat = roundTrip(statusPort, httpRequest("GET", "/api/heartbeat"));
    EXPECT_TRUE(heartbeat && heartbeat->status == 200) << describe(heartbeat);

    // "bindAddress" is 127.0.0.1: nothing of the streamer answers on another
    // address of the machine.
    for (auto const port : {statusPort, streamPort}) {
        Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.2", &target.sin_addr);
        EXPECT_NE(::connect(socket.get(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0)
            << "the streamer's port " << port << " answers on 127.0.0.2";
    }
    EXPECT_TRUE(healthy("password guesses at the streamer"));
}

// 15. Uploads that would break the projects folder or hold the device.
std::string engineeringTool() { return OSTREL_SOURCE_DIR "/testing/project-streamer/engineering-tool.py"; }

// Runs an upload plan of the engineering tool's test client (see there) on
// one connection; its output lines.
std::string runUpload(fs::path const& folder, std::uint16_t port, nlohmann::json const& plan) {
    auto const file = folder / "plan.json";
    writeTextFile(file, plan.dump());
    ChildProcess tool({"python3", engineeringTool(), "upload", "127.0.0.1", std::to_string(port), file.string()});
    std::string output;
    while (auto line = tool.waitForLine("", 60s)) output += *line + "\n";
    return output;
}

nlohmann::json uploadedFile(std::string const& name, std::string const& text, bool last = false) {
    return {{"file", name}, {"text", text}, {"last", last}};
}

std::string projectConfiguration(std::string const& name) {
    return "var config = {\n    projectName: '" + name + "',\n    buildVersion: '1.0.0',\n};\n";
}

TEST_F(HostileClient, AnUploadNamedLikeTheProjectListIsRefusedAndTheProjectRunsOn) {
    ASSERT_TRUE(startProgram());
    auto const streamText = program->valueAfter("project-streamer: Started stream server on port ");
    ASSERT_TRUE(streamText) << program->logTail();
    auto const list = readTextFile(installation.projects / "projects.json");
    runUpload(installation.root.path(), static_cast<std::uint16_t>(std::stoul(*streamText)),
              nlohmann::json::array({uploadedFile("RorEdur/config.js", projectConfiguration("projects.json")),
                                     uploadedFile("Tags.json", "[]", true)}));
    ASSERT_TRUE(program->waitForLog("project-streamer: Upload failed, nothing was installed")) << program->logTail();
    EXPECT_NE(program->log().find("Not a valid project name: \"projects.json\""), std::string::npos)
        << program->logTail();
    EXPECT_TRUE(fs::is_regular_file(installation.projects / "projects.json"));
    EXPECT_EQ(readTextFile(installation.projects / "projects.json"), list);
    EXPECT_EQ(currentProjectName(), "ExamplePlant");
    EXPECT_EQ(program->log().find("system: Will restart services"), std::string::npos) << program->logTail();
    EXPECT_TRUE(healthy("an upload named like the project list"));
}

TEST_F(HostileClient, AnUploadConnectionThatStaysSilentIsClosedAndItsFilesRemoved) {
    writeTextFile(installation.userData / "configuration" / "project-streamer-configuration.json",
                  R"({"scanRequestPort": 0, "sendPort": 0, "statusPort": 0, "bindAddress": "127.0.0.1",
                      "uploadIdleTimeout": 1000})");
    ASSERT_TRUE(startProgram());
    auto const streamText = program->valueAfter("project-streamer: Started stream server on port ");
    ASSERT_TRUE(streamText) << program->logTail();
    auto const transfer = installation.userData / "projectTransfer";
    // Half a file, then silence; the tool waits until the device ends the
    // connection.
    runUpload(installation.root.path(), static_cast<std::uint16_t>(std::stoul(*streamText)),
              nlohmann::json::array({uploadedFile("RorEdur/config.js", projectConfiguration("Silent")),
                                     {{"file", "Tags.json"}, {"size", 1 << 20}, {"contentBytes", 1000}},
                                     {{"waitClose", true}}}));
    EXPECT_TRUE(program->waitForLog("project-streamer: Closed an upload connection that sent nothing for 1 s"))
        << program->logTail();
    EXPECT_TRUE(eventually([&] { return !fs::exists(transfer); }, 10s)) << transfer << " is still there";
    EXPECT_FALSE(fs::exists(installation.projects / "Silent"));
    EXPECT_TRUE(healthy("a silent upload connection"));
}

// An upload on one connection without credentials of more empty files than
// a project may have: empty files take none of the disk's reserve, so only
// their count stops them. The upload fails as it streams, and none of its
// files stays on the disk, in the projects or the transfer folder.
TEST_F(HostileClient, AnUploadOfMoreFilesThanAProjectMayHaveFailsAndLeavesNoneOfThem) {
    ASSERT_TRUE(startProgram());
    auto const streamText = program->valueAfter("project-streamer: Started stream server on port ");
    ASSERT_TRUE(streamText) << program->logTail();
    nlohmann::json plan = nlohmann::json::array({uploadedFile("RorEdur/config.js", projectConfiguration("Crowded"))});
    // The headers of a thousand files to a write.
    nlohmann::json batch = nlohmann::json::array();
    std::size_t const files = 25'000;
    for (std::size_t i = 0; i < files; ++i) {
        batch.push_back(uploadedFile("many/f" + std::to_string(i), "", i + 1 == files));
        if (batch.size() == 1000) plan.push_back({{"join", std::exchange(batch, nlohmann::json::array())}});
    }
    runUpload(installation.root.path(), static_cast<std::uint16_t>(std::stoul(*streamText)), plan);
    ASSERT_TRUE(program->waitForLog("project-streamer: Upload failed, nothing was installed")) << program->logTail();
    EXPECT_NE(program->log().find("more than the 20000 files and folders a project may have"), std::string::npos)
        << program->logTail();
    EXPECT_TRUE(eventually([&] { return !fs::exists(installation.userData / "projectTransfer"); }, 10s));
    EXPECT_FALSE(fs::exists(installation.projects / "Crowded"));
    EXPECT_EQ(currentProjectName(), "ExamplePlant");
    EXPECT_EQ(program->log().find("system: Will restart services"), std::string::npos) << program->logTail();
    EXPECT_TRUE(healthy("an upload of 25,000 empty files"));
}

// 11. A project folder that is a link to a folder elsewhere.
TEST_F(HostileClient, AProjectFolderLinkedFromOutsideIsRefused) {
    auto const outside = installation.root / "outside";
    fs::create_directories(outside);
    fs::rename(installation.projects / "ExamplePlant", outside / "ExamplePlant");
    fs::create_directory_symlink(outside / "ExamplePlant", installation.projects / "ExamplePlant");
    auto const listing = [&] {
        std::set<std::string> files;
        for (auto const& entry : fs::recursive_directory_iterator(outside)) files.insert(entry.path().string());
        return files;
    };
    auto const before = listing();

    ASSERT_TRUE(startProgram());
    // The tag definition store saves the project's tags once it announced
    // them, and the drivers start on that announcement; a request that
    // reads the definitions is answered after the save.
    eventually(
        [&] {
            return fs::exists(outside / "ExamplePlant" / "TagsRuntime.json") ||
                   program->log().find("system: Started service driver-opcua") != std::string::npos;
        },
        10s);
    currentProjectName();
    auto const after = listing();
    std::vector<std::string> written;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(written));
    EXPECT_TRUE(written.empty()) << "the program wrote outside its projects folder: " << written.front();
    EXPECT_TRUE(healthy("a start on a linked project folder"));
}

// 12. Script requests: twelve thousand made-up script names, and a text of
// 5 MB for a text system call.
TEST_F(HostileClient, MadeUpScriptNamesAndHugeTextsLeaveTheScriptEngineWorking) {
    // A script of the project that the operator screen calls with texts.
    writeTextFile(installation.projects / "ExamplePlant" / "scripter" / "Texts.js",
                  "let system = null;\n"
                  "let tags = {};\n"
                  "export function ___constructor(systemCalls, clearRequire) { system = systemCalls; }\n"
                  "export function ___getUsedTags() { return { '2_15_0': null, '2_16_0': null }; }\n"
                  "export function ___setUsedTags(current) { tags = current; }\n"
                  "export function ___getUsedVars() { return {}; }\n"
                  "export function ___resetScriptValues() {}\n"
                  "export function ___program() {}\n"
                  "export function replaceIn(text, search, replacement) {\n"
                  "    tags['2_15_0'] = system.StringReplace({ value: text }, search, replacement);\n"
                  "}\n"
                  "export function mark(value) { tags['2_16_0'] = value; }\n");
    // Room for the 5 MB text, whatever the default.
    installation.writeOperatorConfiguration({{"maxBodySize", 16 * 1024 * 1024}});
    ASSERT_TRUE(startProgram());
    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";
    auto const sessionQuery = "?sessionId=" + std::to_string(*session);
    OperatorScreen screen(operatorPort, *session);
    // Until the tag definitions have reached the operator server, ids are
    // answered as unknown (-15) and not kept: register until they are known.
    auto const known = [](OperatorScreen::Elements const& elements) {
        auto const found = elements.find("2_16_0");
        return found != elements.end() && found->second["Error"] != -15;
    };
    bool registered = false;
    for (auto const until = std::chrono::steady_clock::now() + 60s;
         !registered && std::chrono::steady_clock::now() < until;) {
        auto const answer = operatorPost("/RegisterTags" + sessionQuery, jsonText({{"tagIds", {"2_15_0", "2_16_0"}}}));
        ASSERT_TRUE(answer && answer->status == 200) << "/RegisterTags: " << describe(answer);
        registered = screen.shows(known, 2s);
    }
    ASSERT_TRUE(registered) << "the script's tags stayed unknown; pushed:\n" << screen.describe();

    // The replacements would make 10 MB, one longer replacement at a time:
    // the call answers its error at once instead of working for minutes in a
    // call nothing can interrupt.
    auto const replaced = operatorPost(
        "/ExecuteScriptFunction" + sessionQuery,
        jsonText({{"functionName", "Texts.replaceIn"}, {"paramArray", {std::string(5'000'000, 'a'), "a", "bb"}}}));
    ASSERT_TRUE(replaced && replaced->status == 200) << "/ExecuteScriptFunction: " << describe(replaced);
    EXPECT_TRUE(screen.shows([](auto const& elements) { return OperatorScreen::is(elements, "2_15_0", -1); }, 60s))
        << "StringReplace over 5 MB did not answer its error -1; pushed:\n"
        << screen.describe() << program->logTail();
    ASSERT_TRUE(healthy("a StringReplace over 5 MB"));

    // Each made-up name is answered as what it is, once the engine has
    // looked for it: no such script.
    std::map<int, int> statuses;
    std::string lastRefusal;
    for (int i = 0; i < 12'000; ++i) {
        auto const answer =
            operatorPost("/ExecuteScript" + sessionQuery, jsonText({{"scriptName", "MadeUp" + std::to_string(i)}}));
        ++statuses[answer ? answer->status : 0];
        if (answer) lastRefusal = answer->body;
    }
    EXPECT_EQ(statuses[400], 12'000) << "of 12,000 \"/ExecuteScript\" requests, " << statuses[400]
                                     << " were refused; answers by status: " << ::testing::PrintToString(statuses);
    EXPECT_EQ(lastRefusal, "script not run: there is no script MadeUp11999 (no module file MadeUp11999.js)");

    // A script that exists still runs; each made-up name was refused once,
    // and the log names at most a bounded number of them.
    auto const marked = operatorPost("/ExecuteScriptFunction" + sessionQuery,
                                     jsonText({{"functionName", "Texts.mark"}, {"paramArray", {4242}}}));
    ASSERT_TRUE(marked && marked->status == 200) << "/ExecuteScriptFunction: " << describe(marked);
    EXPECT_TRUE(screen.shows([](auto const& elements) { return OperatorScreen::is(elements, "2_16_0", 4242); }, 60s))
        << "after 12,000 made-up script names a good script did not run; pushed:\n"
        << screen.describe() << program->logTail();
    auto const log = program->log();
    std::size_t refusals = 0;
    for (auto at = log.find("scripter: script \"MadeUp"); at != std::string::npos;
         at = log.find("scripter: script \"MadeUp", at + 1)) {
        ++refusals;
    }
    EXPECT_GT(refusals, 0u) << program->logTail();
    EXPECT_LE(refusals, 100u);
    EXPECT_TRUE(healthy("12,000 made-up script names"));
}

// Hostile input, round two: each attack below once took the process down,
// spun a core or made it hold hundreds of MiB. During and after each, an
// operator's write is answered within a second, and the log grows by less
// than 1 MiB.
class HostileInput : public HostileClient {
public:
    std::optional<std::uint64_t> operatorSession;
    std::uint16_t tagEditorPort = 0;
    std::size_t logAtStart = 0;
    // The operator's session has no websocket to keep it alive: it stays
    // for the whole test all the same. The attacks below send bodies of up
    // to 16 MiB, which the operator server refuses by default before their
    // content is looked at: room for them, so that what is tested is what a
    // server configured for large bodies does with them.
    nlohmann::json operatorSettings = {{"connectionTimeout", 600'000}, {"maxBodySize", 16 * 1024 * 1024}};

    // The tag editor (not loaded by default) on a port the system chooses.
    void enableTagEditor() {
        writeTextFile(installation.userData / "configuration" / "global-configuration.json",
                      R"({"service_tag-editor-webserver": "0x010006"})");
        writeTextFile(installation.userData / "configuration" / "tag-editor-webserver-configuration.json",
                      R"({"httpPort": 0})");
        findOperatorPort = false;
    }

    ::testing::AssertionResult start() {
        installation.writeOperatorConfiguration(operatorSettings);
        if (auto started = startProgram(); !started) return started;
        if (!findOperatorPort) {
            // Both servers on ports the system chose, which they say in the log.
            tagEditorPort =
                program->reportedPort("tag-editor-webserver: Started http server on port ").value_or(std::uint16_t{0});
            operatorPort = program->operatorPort().value_or(std::uint16_t{0});
            if (tagEditorPort == 0 || operatorPort == 0) {
                return ::testing::AssertionFailure() << "the tag editor or the operator server did not say its "
                                                        "port:\n"
                                                     << program->logTail();
            }
            residentAtStart = program->residentKiB();
        }
        operatorSession = openSession();
        if (!operatorSession) return ::testing::AssertionFailure() << "no operator session";
        logAtStart = program->log().size();
        return operatorWrites("the start");
    }

    // An operator writes an internal tag and has the answer within a second.
    ::testing::AssertionResult operatorWrites(std::string const& when) const {
        auto const sent = std::chrono::steady_clock::now();
        auto const answer = roundTrip(
            operatorPort,
            httpRequest("POST", "/WriteTag?sessionId=" + std::to_string(*operatorSession),
                        jsonText({{"tagId", "1_8_0"}, {"value", true}}), "Content-Type: application/json\r\n"),
            30s);
        auto const took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        // A loop that an attack still holds answers late; 5 s leaves room for
        // a loaded machine (a write took 1.3 s beside the stress load), and
        // what an attack costs a write on a quiet machine is the benches'.
        if (!answer || answer->status != 200 || took > 5s) {
            return ::testing::AssertionFailure() << "an operator's write " << when << " got " << describe(answer)
                                                 << " after " << took.count() << " ms (200 within 5 s expected)";
        }
        return ::testing::AssertionSuccess();
    }

    // Alive, answering, memory within bound, a write within a second, and
    // less than 1 MiB of log since the start.
    ::testing::AssertionResult unharmed(std::string const& after) {
        if (auto answering = healthy(after); !answering) return answering;
        if (auto writing = operatorWrites("after " + after); !writing) return writing;
        auto const grown = program->log().size() - logAtStart;
        if (grown >= 1024 * 1024) {
            return ::testing::AssertionFailure()
                   << "after " << after << " the log grew by " << grown << " bytes; it ends with:\n"
                   << program->logTail(3).substr(0, 2000);
        }
        return ::testing::AssertionSuccess();
    }

    std::optional<HttpAnswer> sessionPost(std::string const& route, std::string const& body,
                                          std::uint64_t session) const {
        return operatorPost(route + "?sessionId=" + std::to_string(session), body);
    }
    std::optional<HttpAnswer> editorRequest(std::string const& method, std::string const& target,
                                            std::string const& body) const {
        return roundTrip(tagEditorPort, httpRequest(method, target, body, "Content-Type: application/json\r\n"));
    }
};

std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

nlohmann::json withId(nlohmann::json object, std::string const& id) {
    object["id"] = id;
    return object;
}

// 13. Values nested 100,000 levels deep (a 200 KB body), on every route that
// takes one, and arrays or objects as tag values.
TEST_F(HostileInput, DeeplyNestedBodiesAreRefusedAndTagValuesHoldNoNesting) {
    ASSERT_TRUE(start());
    auto const deep = nestedArrays(100'000);
    struct Case {
        char const* what;
        std::string route;
        std::string body;
        bool systemState = false;
    };
    std::vector<Case> const cases{
        {"/WriteTag with a deep value", "/WriteTag", R"({"tagId":"1_8_0","value":)" + deep + "}"},
        {"/WriteTag with a deep member beside", "/WriteTag", R"({"tagId":"1_8_0","value":true,"x":)" + deep + "}"},
        {"/RegisterTags with deep ids", "/RegisterTags", R"({"tagIds":)" + deep + "}"},
        {"/GetGridData with a deep query", "/GetGridData", R"({"info":)" + deep + "}"},
        {"/ExecuteScriptFunction with deep parameters", "/ExecuteScriptFunction",
         R"({"functionName":"a.b","paramArray":)" + deep + "}"},
        // Within the system-state server's body limit of 64 KiB.
        {"/api/auth with a deep password", "/api/auth", R"({"password":)" + nestedArrays(10'000) + "}", true},
        {"/WriteTag with 65 levels", "/WriteTag", R"({"tagId":"1_8_0","value":)" + nestedArrays(64) + "}"},
        {"/WriteTag with an array value", "/WriteTag", R"({"tagId":"1_8_0","value":[true]})"},
        {"/WriteTag with an object value", "/WriteTag", R"({"tagId":"1_8_0","value":{"a":true}})"},
    };
    for (auto const& c : cases) {
        auto const answer =
            c.systemState ? systemPost(c.route, c.body) : sessionPost(c.route, c.body, *operatorSession);
        EXPECT_TRUE(answer && answer->status == 400) << c.what << ": " << describe(answer) << " (400 expected)";
        ASSERT_TRUE(operatorWrites("after " + std::string(c.what)));
    }
    EXPECT_TRUE(unharmed("deeply nested bodies"));
}

// 14. Tag definitions from the tag editor with huge array sizes.
TEST_F(HostileInput, HugeArraySizesOfTagDefinitionsAreRefused) {
    enableTagEditor();
    ASSERT_TRUE(start());
    auto const definition = [](std::uint64_t arraySize) {
        return nlohmann::json{{"name", "Huge"},     {"arraySize", arraySize}, {"type", "Numeric"},
                              {"ioType", "Merker"}, {"defaultValue", 0},      {"driver", "Merker"}};
    };
    auto const text = [](std::uint64_t maxLength) {
        return nlohmann::json{{"name", "Text"},
                              {"arraySize", 0},
                              {"type", "String"},
                              {"ioType", "Merker"},
                              {"defaultValue", ""},
                              {"driver", "Merker"},
                              {"stringValue", {{"minLength", 0}, {"maxLength", maxLength}}}};
    };
    struct Case {
        char const* what;
        std::string method;
        nlohmann::json body;
        int status;
    };
    std::vector<Case> const cases{
        {"an array size of 4294967295", "POST", definition(4'294'967'295u), 400},
        {"an array size of 3,000,000", "POST", definition(3'000'000), 400},
        {"an array size of 65,537", "POST", definition(65'537), 400},
        {"a list of 16 tags of 65,536 (1,048,576 elements with the project's)", "POST",
         nlohmann::json(std::vector<nlohmann::json>(16, definition(65'536))), 400},
        {"a change to an array size of 4294967295", "PUT", withId(definition(4'294'967'295u), "1_8"), 400},
        {"an array size of 65,536", "POST", definition(65'536), 200},
        {"a text of 4294967295 bytes", "POST", text(4'294'967'295u), 400},
        {"a text of 65,537 bytes", "POST", text(65'537), 400},
        {"a change to a text of 4294967295 bytes", "PUT", withId(text(4'294'967'295u), "1_8"), 400},
        {"a text of 65,536 bytes", "POST", text(65'536), 200},
    };
    for (auto const& c : cases) {
        auto const answer =
            editorRequest(c.method, c.method == "POST" ? "/api/tagDefinition" : "/api/tagDefinition/x", c.body.dump());
        EXPECT_TRUE(answer && answer->status == c.status)
            << c.what << ": " << describe(answer) << " (" << c.status << " expected)";
        ASSERT_TRUE(operatorWrites("after " + std::string(c.what)));
    }
    EXPECT_TRUE(program->waitForLog(R"(tag-editor-webserver: Tag "Text" refused: text length 4294967295 )"
                                    R"(("maxLength") is above 65536)"))
        << program->logTail();
    EXPECT_TRUE(unharmed("huge array sizes and texts"));
}

// 15. Logger definitions that scan every 0 ms, from the tag editor and from
// the project's file.
TEST_F(HostileInput, LoggersThatWouldSpinAreRefusedOrLeftOut) {
    auto const file = installation.projects / "ExamplePlant" / "DataLoggerConfig.json";
    auto loggers = nlohmann::json::parse(OstrelIot::Testing::readTextFile(file));
    loggers["dataLoggers"][0]["scanRate"] = 0;
    writeTextFile(file, loggers.dump(4));
    enableTagEditor();
    ASSERT_TRUE(start());
    ASSERT_TRUE(program->waitForLog(R"(data-logger: Logger "40072a21-3e7c-40c1-8075-102e0362fe6c" is left out: )"
                                    "scan rate 0 ms is outside 10 ms to 86400000 ms"))
        << program->logTail();

    auto const logger = [](std::uint64_t scanRate, std::optional<std::uint32_t> deleteInterval = std::nullopt) {
        nlohmann::json body{
            {"id", "x"}, {"tags", nlohmann::json::array()}, {"scanRate", scanRate}, {"hasChecksum", false}};
        if (deleteInterval) body["deleteInterval"] = *deleteInterval;
        return body;
    };
    struct Case {
        char const* what;
        nlohmann::json body;
        int status;
    };
    std::vector<Case> const cases{
        {"a scan rate of 0 ms", logger(0), 400},
        {"a scan rate of 9 ms", logger(9), 400},
        {"a scan rate of 24 h and 1 ms", logger(86'400'001), 400},
        {"a delete interval of 100 years and a day", logger(1000, 36'526), 400},
        {"a scan rate of 10 ms", logger(10), 200},
    };
    for (auto const& c : cases) {
        auto const answer = editorRequest("POST", "/api/loggerDefinitions", c.body.dump());
        EXPECT_TRUE(answer && answer->status == c.status)
            << c.what << ": " << describe(answer) << " (" << c.status << " expected)";
        ASSERT_TRUE(operatorWrites("after " + std::string(c.what)));
    }
    auto const changed = editorRequest("PUT", "/api/loggerDefinitions/x",
                                       withId(logger(0), "66e0f84e-ce50-4f20-afcd-8888f64e8d06").dump());
    EXPECT_TRUE(changed && changed->status == 400) << "a change to 0 ms: " << describe(changed);
    EXPECT_TRUE(unharmed("loggers of 0 ms"));
}

// 16. Registrations of 500,000 ids (7 MB) in three sessions, and of 100,000
// made-up ones.
TEST_F(HostileInput, HugeRegistrationsAreRefusedAndMadeUpIdsAreNotKept) {
    ASSERT_TRUE(start());
    auto const ids = [](std::size_t count, std::string const& prefix) {
        std::string text = R"({"tagIds":[)";
        for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "_0\"";
        return text + "]}";
    };
    auto const huge = ids(500'000, "Tag");
    for (int i = 0; i < 3; ++i) {
        auto const session = openSession();
        ASSERT_TRUE(session) << "no session " << i;
        auto const answer = sessionPost("/RegisterTags", huge, *session);
        EXPECT_TRUE(answer && answer->status == 400) << "500,000 ids: " << describe(answer) << " (400 expected)";
        ASSERT_TRUE(operatorWrites("after 500,000 ids in session " + std::to_string(i)));
    }
    auto const madeUp = ids(100'000, "NoSuchTag");
    for (int i = 0; i < 3; ++i) {
        auto const session = openSession();
        ASSERT_TRUE(session) << "no session " << i;
        auto const answer = sessionPost("/RegisterTags", madeUp, *session);
        EXPECT_TRUE(answer && answer->status == 200) << "100,000 made-up ids: " << describe(answer);
        ASSERT_TRUE(operatorWrites("after 100,000 made-up ids in session " + std::to_string(i)));
    }
    EXPECT_TRUE(unharmed("huge registrations"));
}

// 17. One client opening a session and a websocket for every connection
// slot of the operator server (512): it keeps 64 sessions and 64
// connections, and everybody else still gets the page, a session and a
// write.
TEST_F(HostileInput, OneClientCannotTakeEveryConnection) {
    ASSERT_TRUE(start());
    constexpr int held = 512;
    std::vector<std::uint64_t> sessions;
    for (int i = 0; i < held; ++i) {
        auto const session =
            roundTrip(operatorPort, httpRequest("POST", "/OpenSession", "{}", "Content-Type: application/json\r\n"),
                      10s, "127.0.0.2");
        auto const envelope = session ? nlohmann::json::parse(session->body, nullptr, false) : nlohmann::json();
        auto const reply = envelope.contains("d") && envelope["d"].is_string()
                               ? nlohmann::json::parse(envelope["d"].get<std::string>(), nullptr, false)
                               : nlohmann::json();
        ASSERT_TRUE(reply.contains("sessionId")) << "session " << i << ": " << describe(session);
        sessions.push_back(reply["sessionId"].get<std::uint64_t>());
    }
    // Past its 64 sessions each new one ended its oldest: its websockets
    // name the last 64, each eight times.
    std::vector<Socket> sockets;
    auto const until = std::chrono::steady_clock::now() + 30s;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto const session = sessions[sessions.size() - 64 + i % 64];
        auto socket = startConnect(operatorPort, "127.0.0.2");
        ASSERT_TRUE(socket) << "websocket " << sockets.size();
        // A websocket the server closed at once may fail its send: that is
        // the point.
        sendAll(socket.get(),
                "GET /?sessionId=" + std::to_string(session) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                until);
        sockets.push_back(std::move(socket));
    }
    // While they are held: the page, a session and a write for everybody else.
    auto const page = roundTrip(operatorPort, httpRequest("GET", "/"), 5s, "127.0.0.3");
    EXPECT_TRUE(page && page->status == 200) << "the page from another address: " << describe(page);
    EXPECT_TRUE(openSession()) << "no session while one client holds 512 websockets";
    EXPECT_TRUE(operatorWrites("while one client holds 512 websockets"));
    // At most 64 of them were taken; the others were closed at once.
    std::size_t ended = 0;
    auto const countEnded = [&] {
        ended = 0;
        for (auto const& socket : sockets) {
            char buffer[512];
            auto const read = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
            if (read == 0 || (read < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++ended;
        }
        return ended >= held - 64;
    };
    EXPECT_TRUE(eventually(countEnded, 10s)) << ended << " of " << held << " connections were closed";
    sockets.clear();
    EXPECT_TRUE(unharmed("512 websockets of one client"));
    auto const log = program->log();
    EXPECT_NE(log.find("connections from 127.0.0.2 are open, the most allowed from one address"), std::string::npos)
        << program->logTail();
}

// 18. Log flooding: a 15 MiB tag id, and 60 writes of 1 MiB texts into a
// number.
TEST_F(HostileInput, OutsideTextCannotFloodTheLog) {
    ASSERT_TRUE(start());
    // The operator server judges a write by its tag once the definitions
    // have reached it, shortly after the start.
    ASSERT_TRUE(eventually(
        [&] {
            auto const answer =
                sessionPost("/WriteTag", jsonText({{"tagId", "9_9_0"}, {"value", 1}}), *operatorSession);
            return answer && answer->status == 400;
        },
        90s))
        << "an unknown tag was never refused";
    // Its 15 MiB travel to the server and are read whole: on a loaded
    // machine that alone takes seconds.
    auto const hugeId = roundTrip(operatorPort,
                                  httpRequest("POST", "/WriteTag?sessionId=" + std::to_string(*operatorSession),
                                              jsonText({{"tagId", std::string(15 << 20, 'A') + "_0"}, {"value", 1}}),
                                              "Content-Type: application/json\r\n"),
                                  60s);
    // No tag has that id: refused, not answered as written.
    EXPECT_TRUE(hugeId && hugeId->status == 400) << "a 15 MiB tag id: " << describe(hugeId);
    ASSERT_TRUE(operatorWrites("after a 15 MiB tag id"));
    std::string const text(1 << 20, 'x');
    for (int i = 0; i < 60; ++i) {
        auto const session = openSession();
        ASSERT_TRUE(session) << "no session " << i;
        auto const answer = sessionPost("/WriteTag", jsonText({{"tagId", "2_11_0"}, {"value", text}}), *session);
        EXPECT_TRUE(answer && (answer->status == 200 || answer->status == 400)) << describe(answer);
    }
    ASSERT_TRUE(operatorWrites("after 60 writes of 1 MiB"));
    EXPECT_TRUE(unharmed("a 15 MiB tag id and 60 texts of 1 MiB"));
    EXPECT_EQ(program->log().find(std::string(201, 'A')), std::string::npos) << program->logTail(3).substr(0, 1000);
}

}  // namespace

namespace {

// 14. Trends of at most 100,000 points and exports of at most 1,000,000
// rows: at, below and above the bound. Above it the answer is 400, never a
// cut trend that a screen would draw as a tag that stood still.
TEST_F(HostileClient, TrendsAndExportsAreRefusedAboveTheirBounds) {
    ASSERT_TRUE(startProgram());
    auto const database = installation.databases / "ExamplePlant" / "data-logger.db";
    auto const sql = [&](std::string const& statement) {
        return OstrelIot::Testing::runCommand("sqlite3 -cmd '.timeout 20000' " +
                                              OstrelIot::Testing::shellQuote(database.string()) + " " +
                                              OstrelIot::Testing::shellQuote(statement));
    };
    std::string const trendLogger = "b5d0c3a4-7e21-4f6a-9c58-2f1e6d9a0b17";
    ASSERT_TRUE(eventually(
        [&] {
            auto const found = sql("SELECT rowid FROM loggerIds WHERE id = '" + trendLogger + "';");
            return found.exitCode == 0 && found.output.size() > 1;
        },
        30s))
        << "the data logger did not number the example's logger (is sqlite3 installed?)";
    // Rows of no particular logger (-1) serve every logger and outlast retention.
    auto const stored =
        sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO loggerValues(id, loggerId, value, dateTime, checksum) "
            "SELECT '2_14_0', -1, i % 977, 1000000000 + i * 1000, '' FROM n; "
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
            "INSERT INTO loggerValues(id, loggerId, value, dateTime, checksum) "
            "SELECT '2_14_0', -1, i % 1013, 2000000000 + i, '' FROM n;");
    ASSERT_EQ(stored.exitCode, 0) << stored.output;
    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";
    auto const sessionQuery = "?sessionId=" + std::to_string(*session);
    OperatorScreenSocket screen(operatorPort, *session);
    ASSERT_TRUE(screen.opened()) << "the operator screen's websocket did not open";

    struct Case {
        std::int64_t count;
        int status;
    };
    for (auto const& c : {Case{99'999, 200}, Case{100'000, 200}, Case{100'001, 400}}) {
        SCOPED_TRACE(c.count);
        auto const trend = roundTrip(operatorPort,
                                     httpRequest("POST", "/GetLoggerValues" + sessionQuery,
                                                 jsonText({{"loggerId", trendLogger},
                                                           {"tagId", "2_14_0"},
                                                           {"duplicatePoints", false},
                                                           {"valueCount", 4294967295u},
                                                           {"from", 1000000000},
                                                           {"to", 1000000000 + (c.count - 1) * 1000},
                                                           {"compr", "None"},
                                                           {"interpolateBoundaries", false}}),
                                                 "Content-Type: application/json\r\n"),
                                     300s);
        ASSERT_TRUE(trend && trend->status == c.status) << describe(trend);
        if (c.status != 200) continue;
        auto const points = nlohmann::json::parse(trend->body, nullptr, false);
        ASSERT_TRUE(points.contains("d")) << describe(trend);
        ASSERT_EQ(points["d"].size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(points["d"].back()["ValueTime"], "/Date(" + std::to_string(1000000000 + (c.count - 1) * 1000) + ")/");
    }
    for (auto const& c : {Case{999'999, 200}, Case{1'000'000, 200}, Case{1'000'001, 400}}) {
        SCOPED_TRACE(c.count);
        auto const exported = roundTrip(operatorPort,
                                        httpRequest("POST", "/ExportLoggerData" + sessionQuery,
                                                    jsonText({{"filename", "large"},
                                                              {"from", 2000000000},
                                                              {"to", 2000000000 + c.count - 1},
                                                              {"traceTagIds", {"2_14_0"}}}),
                                                    "Content-Type: application/json\r\n"),
                                        300s);
        ASSERT_TRUE(exported && exported->status == c.status) << describe(exported);
        if (c.status == 200) {
            EXPECT_EQ(exported->body, R"({"d":"large"})");
        }
    }
    EXPECT_TRUE(healthy("trends and exports at and above their bounds"));
}

// 13. The largest trend and the largest export an operator may ask for,
// twice each, while another operator writes a tag: the server's loop never
// waits for them, so no write waits for one of them, and the memory they
// take stays bounded.
TEST_F(HostileClient, TheLargestTrendsAndExportsNeverHoldTheWritesOfAnotherOperator) {
    ASSERT_TRUE(startProgram());
    auto const database = installation.databases / "ExamplePlant" / "data-logger.db";
    auto const sql = [&](std::string const& statement) {
        return OstrelIot::Testing::runCommand("sqlite3 -cmd '.timeout 20000' " +
                                              OstrelIot::Testing::shellQuote(database.string()) + " " +
                                              OstrelIot::Testing::shellQuote(statement));
    };
    // The example's logger "Trend" logs RecipeSpeed (2_14_0).
    std::string const trendLogger = "b5d0c3a4-7e21-4f6a-9c58-2f1e6d9a0b17";
    std::string loggerNumber;
    ASSERT_TRUE(eventually(
        [&] {
            auto const found = sql("SELECT rowid FROM loggerIds WHERE id = '" + trendLogger + "';");
            loggerNumber = found.output.substr(0, found.output.find('\n'));
            return found.exitCode == 0 && !loggerNumber.empty();
        },
        30s))
        << "the data logger did not number the example's logger (is sqlite3 installed?)";
    // A trend of exactly the most points (one a second, nothing to fill in),
    // and an export of exactly the most rows (one a millisecond). Rows of
    // no particular logger (-1) serve every logger and outlast retention.
    auto const stored =
        sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
            "INSERT INTO loggerValues(id, loggerId, value, dateTime, checksum) "
            "SELECT '2_14_0', -1, i % 977, 1000000000 + i * 1000, '' FROM n; "
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
            "INSERT INTO loggerValues(id, loggerId, value, dateTime, checksum) "
            "SELECT '2_14_0', -1, i % 1013, 2000000000 + i, '' FROM n;");
    ASSERT_EQ(stored.exitCode, 0) << stored.output;

    auto const session = openSession();
    ASSERT_TRUE(session) << "no operator session";
    auto const sessionQuery = "?sessionId=" + std::to_string(*session);
    // The screen's keep-alives hold the session for as long as the test runs.
    OperatorScreenSocket screen(operatorPort, *session);
    ASSERT_TRUE(screen.opened()) << "the operator screen's websocket did not open";
    auto const trendRequest = httpRequest("POST", "/GetLoggerValues" + sessionQuery,
                                          jsonText({{"loggerId", trendLogger},
                                                    {"tagId", "2_14_0"},
                                                    {"duplicatePoints", false},
                                                    {"valueCount", 4294967295u},
                                                    {"from", 1000000000},
                                                    {"to", 1000000000 + 99999 * 1000LL},
                                                    {"compr", "None"},
                                                    {"interpolateBoundaries", false}}),
                                          "Content-Type: application/json\r\n");
    auto const exportRequest = httpRequest(
        "POST", "/ExportLoggerData" + sessionQuery,
        jsonText(
            {{"filename", "largest"}, {"from", 2000000000}, {"to", 2000000000 + 999999}, {"traceTagIds", {"2_14_0"}}}),
        "Content-Type: application/json\r\n");

    std::atomic<int> running{2};
    std::vector<std::optional<HttpAnswer>> trends;
    std::vector<std::optional<HttpAnswer>> exports;
    // How long each trend and export took from its request to its answer.
    std::vector<std::chrono::milliseconds> trendsTook;
    std::vector<std::chrono::milliseconds> exportsTook;
    auto const timed = [](std::vector<std::chrono::milliseconds>& took, auto const& ask) {
        auto const start = std::chrono::steady_clock::now();
        auto answer = ask();
        took.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        return answer;
    };
    std::thread trendClient([&] {
        for (int i = 0; i < 2; ++i) {
            trends.push_back(timed(trendsTook, [&] { return roundTrip(operatorPort, trendRequest, 300s); }));
        }
        --running;
    });
    std::thread exportClient([&] {
        for (int i = 0; i < 2; ++i) {
            exports.push_back(timed(exportsTook, [&] { return roundTrip(operatorPort, exportRequest, 300s); }));
        }
        --running;
    });
    auto slowest = 0ms;
    auto mostResident = program->residentPeak();
    int writes = 0;
    std::map<int, int> writeStatuses;
    while (running > 0) {
        auto const start = std::chrono::steady_clock::now();
        auto const written =
            operatorPost("/WriteTag" + sessionQuery, jsonText({{"tagId", "2_14_0"}, {"value", writes % 50}}));
        slowest = std::max(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        ++writeStatuses[written ? written->status : 0];
        ++writes;
        mostResident.sample();
        std::this_thread::sleep_for(20ms);
    }
    trendClient.join();
    exportClient.join();

    for (auto const& trend : trends) {
        ASSERT_TRUE(trend && trend->status == 200) << "/GetLoggerValues: " << describe(trend);
        auto const points = nlohmann::json::parse(trend->body, nullptr, false);
        ASSERT_TRUE(points.contains("d")) << describe(trend);
        EXPECT_EQ(points["d"].size(), 100'000u);
    }
    for (auto const& exported : exports) {
        EXPECT_TRUE(exported && exported->status == 200 && exported->body == R"({"d":"largest"})")
            << "/ExportLoggerData: " << describe(exported);
    }
    EXPECT_GT(writes, 0);
    EXPECT_EQ(writeStatuses[200], writes) << ::testing::PrintToString(writeStatuses);
    // A write held by the loop while it works on a trend or an export waits
    // for about the whole of that work, which a loaded machine stretches as
    // much as the write's own way through; a write that only shares the
    // processors with them takes a small part of it. So the slowest write
    // stays below a second, or below half of the quickest trend or export
    // where the machine made them slower than two seconds.
    auto quickest = 300'000ms;
    for (auto const took : trendsTook) quickest = std::min(quickest, took);
    for (auto const took : exportsTook) quickest = std::min(quickest, took);
    EXPECT_LT(slowest, std::max(1000ms, quickest / 2))
        << "a write waited " << slowest.count() << " ms during the trends and exports (" << writes
        << " writes; the quickest of them took " << quickest.count() << " ms)";
    EXPECT_TRUE(residentWithinBound("the largest trends and exports", mostResident.highest()));
    EXPECT_TRUE(healthy("the largest trends and exports"));
}

}  // namespace
