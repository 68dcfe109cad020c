/*
 * Tests what the web server does apart from its project routes: the open information routes, the
 * front-end files, requests that match no route, and the start of the HTTP and HTTPS transports.
 * The file tests write into the fixture's share folder while the server runs and then ask for the
 * result over HTTP. The last test restarts the server with settings that make one transport fail
 * and compares the log, the published ports and real requests.
 */
#include "SystemStateServerFixture.hpp"

#include "ostrel/system-state/SourceRevision.hpp"

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <string_view>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace OstrelIot::SystemService::Testing;
using OstrelIot::Testing::writeTextFile;


TEST_F(SystemStateServerTest, VersionAndLibraryInformationAreOpen) {
    auto const version = get("/api/version");
    EXPECT_EQ(version.status, 200u);
    // The build stamp is the revision's, not a date written into the code.
    std::string const head = std::string(R"({"build":")") + SystemService::SOURCE_BUILD + R"(","commit":")";
    // Eight digits of the date, a dot, four of the time.
    std::string_view const stamp = SystemService::SOURCE_BUILD;
    auto const digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    // 8 + 1 + 4 = 13 characters. The size is tested first, so the index and both substr() calls
    // stay within the stamp.
    EXPECT_TRUE(stamp.size() == 13 && stamp[8] == '.' && digits(stamp.substr(0, 8)) && digits(stamp.substr(9)))
        << stamp;
    std::string const tail = R"(","version":"6.4.5.0"})";
    auto const& body = version.body;
    // The 40 characters between head and tail are the commit, which differs from build to build,
    // so only their form is checked. A wrong size has to end the test here, as the substr() calls
    // below rely on it.
    ASSERT_EQ(body.size(), head.size() + 40 + tail.size()) << body;
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_EQ(body.substr(head.size() + 40), tail);
    EXPECT_EQ(body.substr(head.size(), 40).find_first_not_of("0123456789abcdef"), std::string::npos) << body;
    // The slash at the end is optional, and an invalid token does no harm on an open route.
    EXPECT_EQ(get("/api/version/", "not a token").body, version.body);

    // Missing, good and broken file are tried in turn on the same server, so the file has to be
    // looked up anew for each request.
    EXPECT_EQ(get("/api/systemInfo/libraryInfo").status, 404u);
    writeTextFile(share / "thirdParty.json", "{ \"zlib\": { \"license\": \"Zlib\" },\n  \"boost\": [ 1, 74 ] }\n");
    // The file is parsed and written out again, not copied: the blanks are gone and "boost" now
    // comes before "zlib".
    EXPECT_EQ(get("/api/systemInfo/libraryInfo/").body, R"({"boost":[1,74],"zlib":{"license":"Zlib"}})");
    writeTextFile(share / "thirdParty.json", "{ broken");
    EXPECT_EQ(get("/api/systemInfo/libraryInfo").status, 500u);
}

TEST_F(SystemStateServerTest, EveryOtherGetIsAFrontEndFileThatCannotLeaveItsFolder) {
    auto const root = share / "system" / "frontend";
    writeTextFile(root / "index.html", "<p>start</p>");
    writeTextFile(root / "assets" / "app.js", "let a = 1;");
    writeTextFile(root / "logo.PNG", "png");
    writeTextFile(root / "favicon.ico", "ico");
    writeTextFile(root / "styles" / "site.css", "p {}");
    writeTextFile(root / "help" / "index.html", "<p>help</p>");
    // Gives the folder "empty" a file but no index.html, so asking for the folder itself has
    // nothing to show.
    writeTextFile(root / "empty" / "note.txt", "note");
    writeTextFile(root / "LICENSE", "text");
    // Lies one level above the front end, exactly where "/../secret.json" would lead if dots were
    // followed.
    writeTextFile(share / "system" / "secret.json", "{}");
    // A file that cannot be read is no empty page, and must not hold the
    // "system" loop (a FIFO without writer blocks a plain open).
    ASSERT_EQ(::mkfifo((root / "feed.js").c_str(), 0644), 0);

    struct Case {
        char const* path;
        unsigned status;
        char const* body;
        char const* type;  // nullptr: no "Content-Type"
    };
    // A path without extension that matches nothing gets the start page, while a missing file with
    // one, such as "/missing.js", is 404. The encoded rows check that decoding comes before the
    // folder check: %2e is a dot and %2f a slash, so "/assets/..%2f..%2fsecret.json" becomes
    // "/assets/../../secret.json", which points at the file above the front end.
    Case const cases[] = {
        {"/", 200, "<p>start</p>", "text/html"},
        {"/index.html", 200, "<p>start</p>", "text/html"},
        {"/assets/app.js", 200, "let a = 1;", "application/javascript"},
        {"/assets/app.js?v=2", 200, "let a = 1;", "application/javascript"},
        {"/styles/site.css", 200, "p {}", "text/css"},
        {"/logo.PNG", 200, "png", nullptr},
        {"/favicon.ico", 200, "ico", "image/x-icon"},
        {"/settings/users", 200, "<p>start</p>", "text/html"},  // the application's own route
        {"/help", 200, "<p>help</p>", "text/html"},
        {"/help/", 200, "<p>help</p>", "text/html"},
        {"/h%65lp/", 200, "<p>help</p>", "text/html"},
        {"/empty", 404, "", nullptr},
        {"/empty/note.txt", 200, "note", nullptr},
        {"/missing.js", 404, "", nullptr},
        {"/feed.js", 404, "", nullptr},
        {"/LICENSE", 404, "", nullptr},
        {"/../secret.json", 404, "", nullptr},
        {"/../../../../etc/passwd", 404, "", nullptr},
        {"/%2e%2e/secret.json", 404, "", nullptr},
        {"/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404, "", nullptr},
        {"/assets/..%2f..%2fsecret.json", 404, "", nullptr},
        // Kept for routes: no file, and the answer says so.
        {"/api/nothing", 404, "there is no such route", "text/plain; charset=utf-8"},
        {"/apiary", 404, "there is no such route", "text/plain; charset=utf-8"},
    };
    for (auto const& c : cases) {
        auto const answer = get(c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
        if (c.type) {
            // A missing header reads as an empty text here, so it fails the comparison for this
            // path instead of throwing from at() and ending the whole table.
            EXPECT_EQ(answer.headers.count("content-type") ? answer.headers.at("content-type") : "", c.type) << c.path;
        } else {
            EXPECT_FALSE(answer.has("content-type")) << c.path;
        }
    }
}

TEST_F(SystemStateServerTest, RequestsWithoutRouteGet404OrNoAnswer) {
    // Known paths with the wrong method, and "/api/versions", which must not match as a longer
    // "/api/version". Only GET falls back to the front-end files, so POST "/index.html" is 404 as
    // well.
    for (auto [method, path] :
         {std::pair{"POST", "/api/project"}, std::pair{"GET", "/api/auth"}, std::pair{"POST", "/index.html"},
          std::pair{"PUT", "/api/version"}, std::pair{"DELETE", "/api/projects"}, std::pair{"POST", "/api/versions"}}) {
        auto const answer = call({method, path, "{}"});
        EXPECT_EQ(answer.status, 404u) << method << " " << path;
        EXPECT_EQ(answer.body, "there is no such route") << method << " " << path;
    }
    for (char const* method : {"PATCH", "OPTIONS"}) {
        auto const answer = call({method, "/api/version"});
        // 52 is curl's exit code for a connection closed without any reply.
        EXPECT_EQ(answer.curlExit, 52) << method << " is dropped without an answer";
    }
    EXPECT_EQ(get("/api/version").status, 200u) << "the server goes on";
}

// Each transport starts on its own: the one that cannot is logged with its
// reason and publishes no port, and the other serves.
TEST_F(SystemStateServerTest, EachTransportStartsOnItsOwnAndAFailedOneIsLoggedWithPortZero) {
    auto const firstPort = ports->httpPort.load();
    EXPECT_TRUE(log.containsExactly("system: Started http server on port " + std::to_string(firstPort))) << log.dump();
    EXPECT_EQ(server->getHttpPort(), firstPort);
    // The fixture starts HTTP alone, and 0 stands for a transport that is not running.
    EXPECT_EQ(server->getHttpsPort(), 0);

    // A port some other socket holds.
    boost::asio::io_context context;
    // Port 0 lets the system pick a free port. The acceptor lives until the test ends and so keeps
    // the port taken for all cases.
    boost::asio::ip::tcp::acceptor taken(context, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v6(), 0));
    auto const takenPort = taken.local_endpoint().port();
    startWithHttps();
    auto const chainFile = (share / "cert.pem").string();
    auto const keyFile = (share / "key.pem").string();

    struct Case {
        char const* what;
        Web::ServerPairSettings transports;
        std::string line;  // the failure's log line
        bool httpServes;
        bool httpsServes;
    };
    // With the key missing, HTTPS fails before it gets as far as a port, which is why the expected
    // line names none.
    auto brokenCertificate = both(chainFile, (share / "missing-key.pem").string());
    auto httpsTaken = both(chainFile, keyFile);
    httpsTaken.httpsPort = takenPort;
    auto httpTaken = both(chainFile, keyFile);
    httpTaken.httpPort = takenPort;
    Case const cases[] = {
        {"a certificate without its key", brokenCertificate, "system: Couldn't start https server. Error: ", true,
         false},
        {"HTTPS on a taken port", httpsTaken,
         "system: Couldn't start https server on port " + std::to_string(takenPort) +
             ". Error: bind: Address already in use",
         true, false},
        {"HTTP on a taken port", httpTaken,
         "system: Couldn't start http server on port " + std::to_string(takenPort) +
             ". Error: bind: Address already in use",
         false, true},
    };
    for (auto const& c : cases) {
        // Each case counts only the lines of its own start; "Started " must then appear once, for
        // the transport that works.
        log.clear();
        server->start(c.transports);
        EXPECT_TRUE(log.contains(c.line)) << c.what << "\n" << log.dump();
        EXPECT_EQ(log.count("system: Started "), 1u) << c.what << "\n" << log.dump();
        // The ports are left over from the case before, so a failed start has to set its own back
        // to 0: HTTP serves in the second case and must read 0 in the third.
        EXPECT_EQ(ports->httpPort != 0, c.httpServes) << c.what;
        EXPECT_EQ(ports->httpsPort != 0, c.httpsServes) << c.what;
        if (c.httpServes) {
            EXPECT_EQ(get("/api/version").status, 200u) << c.what;
        }
        if (c.httpsServes) {
            // A published port alone does not prove service, so a real request goes through each
            // transport that should be up.
            EXPECT_EQ(httpCall("https", ports->httpsPort, {"GET", "/api/version"}).status, 200u) << c.what;
        }
    }
}
