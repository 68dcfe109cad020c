// Attacks on the running ostrel-iot program over loopback, as a client on
// the network or a damaged file could make them. After each attack the
// process must still run, answer a plain request on both web servers, and
// hold its resident memory within a fixed bound of where it started.
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <random>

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
            // The operator server logs the port it was given (0), not the one
            // it got; it is the program's only other listening port.
            auto const ports = portsBesideSystemStateAndStreamer(*program, systemStatePort);
            if (ports.size() != 1) {
                return ::testing::AssertionFailure() << "the operator server's port is not the only other one the "
                                                        "program listens on: "
                                                     << ::testing::PrintToString(ports);
            }
            operatorPort = *ports.begin();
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
            return ::testing::AssertionFailure() << "after " << after
                                                 << " the system-state server answers GET /api/version with "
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

    std::optional<HttpAnswer> operatorPost(std::string const& target, std::string const& body) const {
        return roundTrip(operatorPort, httpRequest("POST", target, body, "Content-Type: application/json\r\n"));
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
    std::optional<std::uint32_t> openSession(std::optional<HttpAnswer>* answerSeen = nullptr) const {
        auto const answer = operatorPost("/OpenSession", "{}");
        if (answerSeen) *answerSeen = answer;
        if (!answer || answer->status != 200) return std::nullopt;
        auto const envelope = nlohmann::json::parse(answer->body, nullptr, false);
        if (!envelope.contains("d") || !envelope["d"].is_string()) return std::nullopt;
        auto const reply = nlohmann::json::parse(envelope["d"].get<std::string>(), nullptr, false);
        if (!reply.contains("sessionId")) return std::nullopt;
        return reply["sessionId"].get<std::uint32_t>();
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

// The websocket of an operator screen, through the shared node peer; it
// sends the keep-alive "1" as the front end does.
class OperatorScreenSocket {
public:
    OperatorScreenSocket(std::uint16_t port, std::uint32_t session)
        : process({"node", OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-websocket.js",
                   "ws://127.0.0.1:" + std::to_string(port) + "/?sessionId=" + std::to_string(session),
                   "--keep-alive-ms=250", "--timeout-ms=60000"}) {}

    // The next event (open, message, close, refused, error), or null.
    nlohmann::json next(std::chrono::milliseconds timeout = 10s) {
        auto const line = process.waitForLine("{", timeout);
        return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    }
    bool opened() {
        auto const event = next();
        return event.is_object() && event["event"] == "open";
    }
    // Waits for a "tagUpdate" message that holds the given part; an event
    // other than a message before it is told in the failure.
    ::testing::AssertionResult receivesTagUpdate(std::string const& part = {}) {
        for (int i = 0; i < 50; ++i) {
            auto const event = next();
            if (!event.is_object()) return ::testing::AssertionFailure() << "no tag push arrived on the websocket";
            if (event["event"] != "message") {
                return ::testing::AssertionFailure() << "the websocket had " << event.dump() << " instead of a tag push";
            }
            auto const data = event["data"].get<std::string>();
            if (data.find("\"tagUpdate\"") != std::string::npos && data.find(part) != std::string::npos) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "no tag push among 50 messages";
    }

private:
    ChildProcess process;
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
        {"/api/version with a 50,000-letter query parameter", false,
         httpRequest("GET", "/api/version?x=" + letters)},
        {"a system-state page with a 50,000-letter path", false, httpRequest("GET", "/" + letters)},
        {"/api/auth with a 50,000-letter path after it", false,
         httpRequest("POST", "/api/auth/" + letters, jsonText({{"password", "x"}}))},
    };
    for (auto const& requestCase : requestCases) {
        auto const answer =
            roundTrip(requestCase.operatorServer ? operatorPort : systemStatePort, requestCase.request);
        EXPECT_TRUE(answer && answer->status > 0 && answer->status < 500)
            << requestCase.what << ": " << describe(answer) << " (an answer below 500 expected)";
        ASSERT_TRUE(healthy(requestCase.what));
    }
}

// 2. Thousands of idle connections, while the Modbus driver reconnects to
// a device that is not there.
TEST_F(HostileClient, FiveThousandIdleConnectionsPerWebPortLeaveTheProcessAndItsModbusReconnectsRunning) {
    constexpr std::size_t PER_PORT = 5000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_max, 2 * PER_PORT + 512)
        << "this test opens " << 2 * PER_PORT << " connections; the hard descriptor limit is " << limit.rlim_max;
    // The program inherits the raised limit: it must survive whatever limit
    // it is started with.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    ASSERT_TRUE(startProgram());
    ASSERT_TRUE(program->waitForLog("driver-modbus: Couldn't connect with Plant"))
        << "the Modbus driver does not try the device that is not there; output:\n"
        << program->logTail();

    std::vector<Socket> idle;
    idle.reserve(2 * PER_PORT);
    for (auto const port : {operatorPort, systemStatePort}) {
        for (std::size_t i = 0; i < PER_PORT; ++i) {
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

    constexpr std::size_t ANNOUNCED = 60 * 1024 * 1024;
    // Enough that thirty of them held by a server would show in its memory,
    // not so much that a failing run strains the machine.
    constexpr std::size_t SENT_AT_MOST = 4 * 1024 * 1024;
    constexpr int PER_SERVER = 30;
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
               std::to_string(ANNOUNCED) + "\r\n\r\n";
    };
    auto const until = std::chrono::steady_clock::now() + 10s;
    for (int i = 0; i < 2 * PER_SERVER; ++i) {
        bool const operatorServer = i < PER_SERVER;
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
    long peakResident = program->residentKiB();
    auto const deadline = std::chrono::steady_clock::now() + 15s;
    for (bool allEnded = false; !allEnded && std::chrono::steady_clock::now() < deadline;) {
        allEnded = true;
        std::vector<pollfd> waiting;
        for (auto& upload : uploads) {
            if (upload.reader.connectionEnded()) continue;
            upload.reader.readAvailable(upload.socket.get());
            // A client that got its answer stops sending, as a browser does.
            if (!upload.sendEnded && !upload.reader.statusArrived() && upload.bodySent < SENT_AT_MOST) {
                auto const sent = ::send(upload.socket.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) upload.bodySent += static_cast<std::size_t>(sent);
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) upload.sendEnded = true;
            }
            if (!upload.reader.connectionEnded()) {
                allEnded = false;
                waiting.push_back({upload.socket.get(), POLLIN, 0});
            }
        }
        peakResident = std::max(peakResident, program->residentKiB());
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
    EXPECT_EQ(refused, uploads.size())
        << "every upload must be answered 413 or 503 and its connection ended; " << bytesSent / (1024 * 1024)
        << " MiB of bodies were sent in all:" << summary;
    EXPECT_TRUE(residentWithinBound("the uploads (at their peak)", peakResident));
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

// 5. A thousand new sessions while an operator's screen is open.
TEST_F(HostileClient, AFloodOfNewSessionsEndsNoLiveSession) {
    installation.writeOperatorConfiguration({{"maxSessions", 2}});
    ASSERT_TRUE(startProgram());
    auto const live = openSession();
    ASSERT_TRUE(live) << "no operator session";
    OperatorScreenSocket screen(operatorPort, *live);
    ASSERT_TRUE(screen.opened()) << "the live session's websocket did not open (is node installed? see scripts/setup.sh)";

    std::map<int, int> statuses;
    for (int i = 0; i < 1000; ++i) {
        std::optional<HttpAnswer> answer;
        openSession(&answer);
        ++statuses[answer ? answer->status : 0];
    }
    // Sessions without a websocket make room for new ones.
    EXPECT_EQ(statuses[200], 1000) << "of 1,000 new sessions, " << statuses[200] << " were opened";
    auto const registered = operatorPost("/RegisterTags?sessionId=" + std::to_string(*live),
                                         jsonText({{"tagIds", {"1_8_0"}}}));
    EXPECT_TRUE(registered && registered->status == 200)
        << "the live session is gone after 1,000 new sessions: /RegisterTags got " << describe(registered);
    EXPECT_TRUE(screen.receivesTagUpdate()) << "on the live session's websocket after 1,000 new sessions";
    // A value written afterwards reaches it through the ordinary tag push.
    auto const written = operatorPost("/WriteTag?sessionId=" + std::to_string(*live),
                                      jsonText({{"tagId", "1_8_0"}, {"value", true}}));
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
    auto const stillLive = operatorPost("/RegisterTags?sessionId=" + std::to_string(*live),
                                        jsonText({{"tagIds", {"1_8_0"}}}));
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
    auto const changed = systemPost("/api/changePassword",
                                    jsonText({{"oldPassword", FACTORY_PASSWORD}, {"newPassword", newPassword}}));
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
    EXPECT_FALSE(login(FACTORY_PASSWORD, &oldPassword))
        << "the old password still logs in: " << describe(oldPassword);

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
    constexpr std::uint16_t DEFAULT_PORT = 16700;
    installation.writeOperatorConfiguration({{"httpPort", GetParam().port}});
    // The default port may be taken by something else on this machine; then
    // only the rest is checked.
    bool const defaultFree = portIsFree(DEFAULT_PORT);
    findOperatorPort = false;
    ASSERT_TRUE(startProgram());
    auto const ports = program->listeningPorts();
    EXPECT_FALSE(ports.contains(GetParam().wrapped)) << "the program listens on port " << GetParam().wrapped;
    if (defaultFree) {
        EXPECT_TRUE(ports.contains(DEFAULT_PORT)) << "the operator server is not on its default port " << DEFAULT_PORT
                                                  << "; the program listens on " << ::testing::PrintToString(ports);
        operatorPort = DEFAULT_PORT;
    } else {
        std::cout << "Port " << DEFAULT_PORT << " was taken before the start: not checked\n";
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
    // Two servers on ports the system chose: the editor is the one that lists
    // tag definitions.
    std::uint16_t editorPort = 0;
    for (auto const port : portsBesideSystemStateAndStreamer(*program, systemStatePort)) {
        auto const list = roundTrip(port, httpRequest("GET", "/api/tagDefinitions"));
        (list && list->status == 200 && list->body.starts_with("[") ? editorPort : operatorPort) = port;
    }
    ASSERT_NE(editorPort, 0) << "no port of the program lists tag definitions";
    ASSERT_NE(operatorPort, 0) << "the operator server's port was not found";
    std::string const own = "127.0.0.1:" + std::to_string(editorPort);
    auto const definition = [](std::string const& name) {
        return jsonText({{"id", ""}, {"name", name}, {"arraySize", 0}, {"type", "Numeric"}, {"ioType", "Merker"},
                         {"defaultValue", 1.0}, {"driver", "Merker"}});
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
    auto const list = roundTrip(editorPort, httpRequest("GET", "/api/tagDefinitions"));
    ASSERT_TRUE(list && list->status == 200) << describe(list);
    for (auto const& each : posts) {
        bool const listed = list->body.find("\"" + each.name + "\"") != std::string::npos;
        EXPECT_EQ(listed, each.status == 200) << each.name << (listed ? " was created" : " was not created");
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
    eventually([&] {
        return fs::exists(outside / "ExamplePlant" / "TagsRuntime.json") ||
               program->log().find("system: Started service driver-opcua") != std::string::npos;
    }, 10s);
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
    auto const registered =
        operatorPost("/RegisterTags" + sessionQuery, jsonText({{"tagIds", {"2_15_0", "2_16_0"}}}));
    ASSERT_TRUE(registered && registered->status == 200) << "/RegisterTags: " << describe(registered);
    OperatorScreen screen(operatorPort, *session);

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

    std::map<int, int> statuses;
    for (int i = 0; i < 12'000; ++i) {
        auto const answer = operatorPost("/ExecuteScript" + sessionQuery,
                                         jsonText({{"scriptName", "MadeUp" + std::to_string(i)}}));
        ++statuses[answer ? answer->status : 0];
    }
    EXPECT_EQ(statuses[200], 12'000) << "of 12,000 \"/ExecuteScript\" requests, " << statuses[200]
                                     << " were taken; answers by status: " << ::testing::PrintToString(statuses);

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

}  // namespace
