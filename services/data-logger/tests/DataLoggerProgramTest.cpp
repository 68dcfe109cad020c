// The ostrel-iot program on a copy of the example project: the data logger
// logs an internal tag as the operator writes it, answers trends and
// exports over the operator web server, and marks the end at the stop.
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HttpClient.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace {

using OstrelIot::Testing::runCommand;
using OstrelIot::Testing::shellQuote;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The example's logger "Trend": RecipeSpeed (2_14_0) every second.
constexpr char const* TREND = "b5d0c3a4-7e21-4f6a-9c58-2f1e6d9a0b17";

// The session id travels as a header; OpenSession is called before there is one and passes an
// empty text.
OstrelIot::Testing::HttpAnswer http(std::string const& method, std::string const& url, std::string const& session,
                                    std::optional<std::string> body = {}) {
    return OstrelIot::Testing::request(method, url, body, {"-H", "sessionid: " + session});
}

// Each test runs a program of its own, started in SetUp. The tests stop it themselves, since its
// exit code and what the stop writes are among the things they check.
class DataLoggerProgram : public OstrelIot::Testing::Program::RunningProgramTest {
protected:
    fs::path database() const { return installation.databases / "ExamplePlant" / "data-logger.db"; }
    std::string sql(std::string const& statement) const {
        // The program writes to this file meanwhile: sqlite3 waits up to 5 s for a lock instead of
        // failing at once.
        auto const result =
            runCommand("sqlite3 -cmd '.timeout 5000' " + shellQuote(database().string()) + " " + shellQuote(statement));
        // ASSERT would not compile here, as it returns without a value.
        EXPECT_EQ(result.exitCode, 0) << "the sqlite3 program is needed: " << statement;
        return result.output;
    }
    std::string base() const { return operatorUrl(""); }

    void SetUp() override { startProgram(); }
};

TEST_F(DataLoggerProgram, LogsAnInternalTagAndAnswersTrendsAndExports) {
    auto const opened = http("POST", base() + "/OpenSession", "", "{}");
    ASSERT_EQ(opened.status, 200) << opened.head;
    // The answer's "d" is a text that holds JSON itself, hence the two parses; the number becomes
    // text again for the header.
    auto const session =
        std::to_string(nlohmann::json::parse(nlohmann::json::parse(opened.body).at("d").get<std::string>())
                           .at("sessionId")
                           .get<std::uint64_t>());

    // Every scan stores what changed since the one before.
    auto const trendId = [&] { return sql(std::string("SELECT rowid FROM loggerIds WHERE id = '") + TREND + "';"); };
    // The file is looked for first: on a missing one sqlite3 finds no table, and sql() would
    // record that as a failure instead of trying again.
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return fs::exists(database()) && !trendId().empty(); }, 20s));
    auto const loggerId = std::stoi(trendId());
    auto const logged = [&](std::string const& value) {
        return OstrelIot::Testing::eventually(
            [&] {
                // Exactly one row must match, so a value stored twice fails as well as one never
                // stored. The line break is the one sqlite3 prints after its result.
                return sql("SELECT COUNT(*) FROM loggerValues WHERE id = '2_14_0' AND loggerId = " +
                           std::to_string(loggerId) + " AND value = " + value + " AND length(checksum) = 64;") == "1\n";
            },
            30s);
    };
    // Each value is waited for before the next is written: two writes between the same two scans
    // would leave only the newer one to store.
    for (auto const* value : {"1.5", "2.5", "-4"}) {
        auto const written =
            http("POST", base() + "/WriteTag", session, std::string(R"({"tagId":"2_14_0","value":)") + value + "}");
        ASSERT_EQ(written.status, 200) << written.body;
        EXPECT_TRUE(logged(value)) << "no row of " << value;
    }

    // Two stored points ten seconds apart, a 60 s span in 20 steps of 3 s.
    sql("INSERT INTO loggerValues(id, loggerId, value, dateTime, checksum) VALUES('2_14_0', " +
        std::to_string(loggerId) + ", 7.5, 100000, ''), ('2_14_0', " + std::to_string(loggerId) +
        ", 8.5, 110000, '');");
    auto const trend = http("POST", base() + "/GetLoggerValues", session,
                            nlohmann::json{{"loggerId", TREND},
                                           {"tagId", "2_14_0"},
                                           {"duplicatePoints", false},
                                           {"valueCount", 20},
                                           {"from", 60000},
                                           {"to", 120000},
                                           {"compr", "None"},
                                           {"interpolateBoundaries", false}}
                                .dump());
    ASSERT_EQ(trend.status, 200) << trend.body;
    // The steps count from the first point: 7.5 is repeated at 103, 106 and 109 s, but not at 112
    // s, which is past the point at 110 s. Nothing follows 8.5, since copies are made only between
    // two points. Comparing parsed JSON ignores the order of the keys.
    EXPECT_EQ(nlohmann::json::parse(trend.body),
              nlohmann::json::parse(R"({"d":[{"Value":7.5,"ValueTime":"/Date(100000)/"},)"
                                    R"({"Value":7.5,"ValueTime":"/Date(103000)/"},)"
                                    R"({"Value":7.5,"ValueTime":"/Date(106000)/"},)"
                                    R"({"Value":7.5,"ValueTime":"/Date(109000)/"},)"
                                    R"({"Value":8.5,"ValueTime":"/Date(110000)/"}]})"));

    // An export waits a second for its download: both go from this process
    // at once, since starting curl alone can take longer on a loaded machine.
    auto const direct = [&](std::string const& method, std::string const& target, std::string const& body = {}) {
        using namespace OstrelIot::Testing::Program;
        // No answer within 60 s becomes a default HttpAnswer, so that no empty optional is read.
        auto const answer = roundTrip(port, httpRequest(method, target, body, "sessionid: " + session + "\r\n"), 60s);
        return answer.value_or(OstrelIot::Testing::HttpAnswer{});
    };
    // The span starts at 0 to take in the two rows inserted at 100 and 110 s along with those just
    // logged.
    auto const exported = direct("POST", "/ExportLoggerData",
                                 R"({"filename":"recipe-speed","from":0,"to":4102444800000,"traceTagIds":["2_14_0"]})");
    auto const download = direct("GET", "/DownloadLoggerData?filename=recipe-speed");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.body, R"({"d":"recipe-speed"})");
    EXPECT_EQ(download.status, 200);
    EXPECT_NE(download.head.find("Content-Disposition: attachment; filename=recipe-speed.csv"), std::string::npos)
        << download.head;
    // The 57 characters are the 18 of the header line, the 29 of the first row and the 10 of the
    // next date. 100000 ms is 1 min 40 s after the epoch, hence 00:01:40.
    EXPECT_EQ(download.body.substr(0, 57), "Time;RecipeSpeed\r\n1970-01-01T00:01:40.000;7.5\r\n1970-01-01")
        << download.body;
    // Rows come in time order, so the value written last ends the file, with no line break after
    // it.
    EXPECT_TRUE(download.body.ends_with(";-4")) << download.body;
    // The export is gone by now, and its name is refused.
    EXPECT_EQ(direct("GET", "/DownloadLoggerData?filename=recipe-speed").status, 400);

    EXPECT_EQ(program->stop(), 0) << program->logTail();
    // Queried after the program has ended, because the row is written during the stop. It has
    // neither logger nor value, which tells it from the logged rows.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM loggerValues WHERE id = '2_14_0' AND loggerId IS NULL AND value IS NULL;"),
              "1\n")
        << "the stop row of the logged element";
}

// The example's operator screen draws the trend of what it wrote.
TEST_F(DataLoggerProgram, TheExampleScreenDrawsTheTrendOfAWrittenTag) {
    // Standard error joins the output, so a failed check prints what node complained about.
    auto const result =
        runCommand("node " + shellQuote(OSTREL_SOURCE_DIR "/testing/tessal-webserver/operator-trend.js") + " " +
                   shellQuote(OSTREL_TEST_ARTIFACTS "/operator-trend.png") + " " + base() + "/ 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find(R"("event":"trend")"), std::string::npos) << result.output;
    EXPECT_TRUE(fs::exists(OSTREL_TEST_ARTIFACTS "/operator-trend.png"));
    EXPECT_EQ(program->stop(), 0) << program->logTail();
}

}  // namespace
