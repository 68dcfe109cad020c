// The ostrel-iot program on a copy of the example project, killed with
// SIGKILL at twenty moments (the same in every run) while an operator
// session keeps its loggers, alerts and records writing. After each kill the
// program must start again within 10 s, every SQLite file must pass
// "PRAGMA integrity_check", every JSON file of the user data and project
// folders must parse, and nothing the program had acknowledged may be gone:
//   - a logged row seen in the database before the kill, and a value the
//     operator wrote longer ago than a scan of the "Trend" logger (1 s) plus
//     its group commit (1.2 s);
//   - an alert the alert grid showed, and the acknowledgement of one the
//     server answered;
//   - a record whose save the server answered.
// Each round continues the same installation, so a later start also reads
// what every earlier kill left.
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace OstrelIot::Testing::Program;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int ROUNDS = 20;
constexpr auto START_LIMIT = 10s;
// The example's logger "Trend" scans RecipeSpeed (2_14_0) every second and
// commits its rows in groups of about a second: a value written longer ago
// than both is stored, or a later one is.
constexpr auto LOGGED_WITHIN = 1s + 1200ms;
// The scan and commit of a loaded machine (a load of 20 and more) may come
// late; this much is not taken for a loss.
constexpr auto SCHEDULING_SLACK = 1s;
constexpr auto SPEED = "2_14_0";
// Above RecipeSpeed's default (1200), which a start logs again: the
// largest logged value is then the operator's.
constexpr std::int64_t FIRST_VALUE = 100'000;
// Alert 2003 ("AcknowledgementAndTrigger") is raised by OrderQuantity
// (2_16_0) above 1000, gone when it falls back and ended by an acknowledgement.
constexpr std::uint64_t ALERT = 2003;
constexpr auto ORDER_QUANTITY = "2_16_0";
constexpr auto MIXES = "5c3e0f7a-6d2b-4a18-9f41-2e7d8b9c0a13";

// What the program acknowledged, over all rounds.
struct Acknowledged {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::int64_t>> writes;  // answered "/WriteTag" of SPEED
    double loggedSeen = 0;                                           // the largest logged value read back
    std::set<std::uint64_t> alertsShown;                             // instances of ALERT in the grid
    std::set<std::uint64_t> alertsAcknowledged;
    std::set<std::string> records;  // names of saved records of "Mixes"
};

bool answered(std::optional<HttpAnswer> const& answer) { return answer && answer->status == 200; }

// An operator screen's work, until stopped: RecipeSpeed written every
// 100 ms, a record saved every fifth step and alert 2003 raised, shown and
// acknowledged every fourth; the logger's database read back between.
class OperatorWork {
public:
    OperatorWork(std::uint16_t port, fs::path loggerDatabase, std::atomic<std::int64_t>& counter,
                 Acknowledged& acknowledged)
        : port(port),
          loggerDatabase(std::move(loggerDatabase)),
          counter(counter),
          acknowledged(acknowledged),
          thread([this](std::stop_token stop) { run(stop); }) {}

    int steps() const { return done.load(); }

private:
    void run(std::stop_token const& stop) {
        std::optional<OperatorSession> session;
        for (int step = 0; !stop.stop_requested(); ++step) {
            if (!session || !*session) {
                session.emplace(port);
                if (!*session) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
            }
            auto const value = ++counter;
            if (!answered(session->post("/WriteTag", {{"tagId", SPEED}, {"value", value}}))) {
                session.reset();  // the program is going, or the session ended
                continue;
            }
            {
                std::lock_guard lock(acknowledged.mutex);
                acknowledged.writes.emplace_back(Clock::now(), value);
            }
            if (step % 5 == 0) saveRecord(*session, value);
            if (step % 4 == 0) raiseAlert(*session, stop);
            readLogged();
            ++done;
            std::this_thread::sleep_for(100ms);
        }
    }

    void saveRecord(OperatorSession const& session, std::int64_t value) {
        auto const name = "kill-" + std::to_string(value);
        if (answered(session.post("/ReceiveRecord", {{"name", name}, {"type", MIXES}}))) {
            std::lock_guard lock(acknowledged.mutex);
            acknowledged.records.insert(name);
        }
    }

    // Raises the alert, waits until the grid shows a new instance of it,
    // lets it go and acknowledges it.
    void raiseAlert(OperatorSession const& session, std::stop_token const& stop) {
        if (!answered(session.post("/WriteTag", {{"tagId", ORDER_QUANTITY}, {"value", 1500}}))) return;
        std::optional<std::uint64_t> shown;
        for (auto const until = Clock::now() + 2s; !shown && !stop.stop_requested() && Clock::now() < until;) {
            auto const page = session.post("/GetGridData", alertQuery());
            if (!answered(page)) return;
            auto const rows = json::parse(page->body, nullptr, false);
            if (!rows.is_object() || !rows["d"].is_object() || !rows["d"]["Data"].is_array()) return;
            std::lock_guard lock(acknowledged.mutex);
            for (auto const& row : rows["d"]["Data"]) {
                if (!row.is_array() || row.size() < 2 || row[0] != static_cast<double>(ALERT)) continue;
                auto const instance = static_cast<std::uint64_t>(row[1].get<double>());
                if (acknowledged.alertsShown.insert(instance).second) shown = instance;
            }
        }
        if (!answered(session.post("/WriteTag", {{"tagId", ORDER_QUANTITY}, {"value", 10}})) || !shown) return;
        if (answered(session.post("/AcknowledgeMessages", {{"keys", {{{"Number", ALERT}, {"Instance", *shown}}}}}))) {
            std::lock_guard lock(acknowledged.mutex);
            acknowledged.alertsAcknowledged.insert(*shown);
        }
    }

    static json alertQuery() {
        return {{"language", "0"},
                {"view", "AlertList"},
                {"query",
                 {{"RequestControlId", "alerts"},
                  {"Columns", {"Number", "Instance"}},
                  {"Filter", json::array()},
                  {"Sort", json::array()},
                  {"Offset", 0},
                  {"Count", 50}}}};
    }

    // What another connection reads is committed.
    void readLogged() {
        if (!fs::exists(loggerDatabase)) return;
        try {
            SQLite::Database database(loggerDatabase.string(), SQLite::OPEN_READONLY);
            database.setBusyTimeout(100);
            auto const largest =
                database.execAndGet("SELECT MAX(value) FROM loggerValues WHERE id = '" + std::string(SPEED) + "'");
            if (largest.isNull()) return;
            std::lock_guard lock(acknowledged.mutex);
            acknowledged.loggedSeen = std::max(acknowledged.loggedSeen, largest.getDouble());
        } catch (SQLite::Exception const&) {
            // Created but not yet laid out, or busy: read again next step.
        }
    }

    std::uint16_t const port;
    fs::path const loggerDatabase;
    std::atomic<std::int64_t>& counter;
    Acknowledged& acknowledged;
    std::atomic<int> done{0};
    std::jthread thread;  // last: it uses everything above
};

bool isSqliteFile(fs::path const& file) {
    if (file.extension() == ".db") return true;
    std::ifstream stream(file, std::ios::binary);
    char header[16] = {};
    stream.read(header, sizeof header);
    return stream && std::string_view(header, sizeof header) == std::string_view("SQLite format 3\0", 16);
}

std::vector<fs::path> filesUnder(fs::path const& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    return files;
}

class KillMatrix : public ::testing::Test {
protected:
    Installation installation;
    fs::path const databases = installation.databases / "ExamplePlant";
    std::unique_ptr<RunningProgram> program;
    std::atomic<std::int64_t> counter{FIRST_VALUE};
    Acknowledged acknowledged;

    // Starts the program; its operator port once it answers, within the limit.
    std::optional<std::uint16_t> start(int round) {
        auto const began = Clock::now();
        program = installation.start({}, "round-" + std::to_string(round));
        auto const port = program->operatorPort(START_LIMIT);
        if (!port) return std::nullopt;
        bool const answers = OstrelIot::Testing::eventually(
            [&] { return static_cast<bool>(OperatorSession(*port)) || !program->alive(); },
            std::chrono::duration_cast<std::chrono::milliseconds>(START_LIMIT - (Clock::now() - began)));
        if (!answers || !program->alive()) return std::nullopt;
        return port;
    }

    void checkFiles() {
        for (auto const& file : filesUnder(installation.root.path())) {
            if (!isSqliteFile(file)) continue;
            try {
                // Read and write, as the program opens it: a log left by a
                // kill is recovered on opening, which a reader alone cannot.
                SQLite::Database database(file.string(), SQLite::OPEN_READWRITE);
                database.setBusyTimeout(5000);
                EXPECT_EQ(database.execAndGet("PRAGMA integrity_check").getString(), "ok") << file;
            } catch (SQLite::Exception const& error) {
                ADD_FAILURE() << file << " does not open: " << error.what();
            }
        }
        for (auto const* folder : {&installation.userData, &installation.projects}) {
            for (auto const& file : filesUnder(*folder)) {
                if (file.extension() != ".json") continue;
                std::ifstream stream(file, std::ios::binary);
                EXPECT_FALSE(json::parse(stream, nullptr, false).is_discarded()) << file << " does not parse";
            }
        }
    }

    // Nothing acknowledged before the kill is gone.
    void checkNothingLost(Clock::time_point killedAt) {
        std::lock_guard lock(acknowledged.mutex);
        std::optional<std::int64_t> mustBeLogged;
        for (auto const& [at, value] : acknowledged.writes) {
            if (at + LOGGED_WITHIN + SCHEDULING_SLACK <= killedAt) mustBeLogged = value;
        }
        auto const loggerFile = databases / "data-logger.db";
        if (mustBeLogged || acknowledged.loggedSeen > 0) {
            ASSERT_TRUE(fs::exists(loggerFile));
            SQLite::Database logger(loggerFile.string(), SQLite::OPEN_READONLY);
            auto const largest =
                logger.execAndGet("SELECT MAX(value) FROM loggerValues WHERE id = '" + std::string(SPEED) + "'");
            double const stored = largest.isNull() ? 0 : largest.getDouble();
            EXPECT_GE(stored, acknowledged.loggedSeen) << "a logged row read before the kill is gone";
            if (mustBeLogged) {
                EXPECT_GE(stored, static_cast<double>(*mustBeLogged))
                    << "the value " << *mustBeLogged << ", written more than "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(LOGGED_WITHIN + SCHEDULING_SLACK).count()
                    << " ms before the kill, is not logged";
            }
        }

        if (!acknowledged.alertsShown.empty()) {
            SQLite::Database alerts((databases / "alert-logger.db").string(), SQLite::OPEN_READONLY);
            std::map<std::uint64_t, bool> stored;  // instance: acknowledged
            SQLite::Statement query(alerts,
                                    "SELECT id, acknowledgeTime IS NOT NULL FROM notifications "
                                    "WHERE definitionNumber = ?");
            query.bind(1, static_cast<std::int64_t>(ALERT));
            while (query.executeStep())
                stored[static_cast<std::uint64_t>(query.getColumn(0).getInt64())] = query.getColumn(1).getInt() != 0;
            for (auto const instance : acknowledged.alertsShown) {
                EXPECT_TRUE(stored.contains(instance)) << "the shown alert " << instance << " is gone";
            }
            for (auto const instance : acknowledged.alertsAcknowledged) {
                EXPECT_TRUE(stored[instance]) << "the acknowledgement of alert " << instance << " is gone";
            }
        }

        if (!acknowledged.records.empty()) {
            SQLite::Database records((databases / "data-management.db").string(), SQLite::OPEN_READONLY);
            std::set<std::string> stored;
            SQLite::Statement query(records, "SELECT Name FROM DmMixes");
            while (query.executeStep()) stored.insert(query.getColumn(0).getString());
            for (auto const& name : acknowledged.records) {
                EXPECT_TRUE(stored.contains(name)) << "the saved record " << name << " is gone";
            }
        }
    }
};

TEST_F(KillMatrix, AKilledProgramStartsAgainWithSoundFilesAndNothingItAcknowledgedLost) {
    std::mt19937 random(20261213);
    // From the moment the program answers: up to 3 s of work; a third of
    // the kills fall into the start itself (databases opened, tables laid
    // out, current alerts read back).
    std::uniform_int_distribution<int> workMs(0, 3000);
    std::bernoulli_distribution duringStart(1.0 / 3);
    int steps = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool const early = duringStart(random);
        auto const moment = std::chrono::milliseconds(workMs(random));
        Clock::time_point killedAt;
        if (early) {
            program = installation.start({}, "round-" + std::to_string(round));
            std::this_thread::sleep_for(moment / 6);  // within the first half second
            killedAt = Clock::now();
            program->signal(SIGKILL);
        } else {
            auto const port = start(round);
            ASSERT_TRUE(port) << "the program did not answer within " << START_LIMIT.count() << " s of its start; "
                              << program->exitDescription() << "; its output ends with:\n"
                              << program->logTail(30);
            OperatorWork work(*port, databases / "data-logger.db", counter, acknowledged);
            std::this_thread::sleep_for(moment);
            killedAt = Clock::now();
            program->signal(SIGKILL);
            steps += work.steps();
        }
        ASSERT_TRUE(program->waitForExit(10s)) << "the killed program did not end";
        checkFiles();
        checkNothingLost(killedAt);
        if (HasFatalFailure()) return;
        // A write is judged by the kill that ended its run.
        std::lock_guard lock(acknowledged.mutex);
        acknowledged.writes.clear();
    }

    // The last kill, too, leaves a program that starts and stops cleanly.
    auto const port = start(ROUNDS);
    ASSERT_TRUE(port) << program->exitDescription() << "; its output ends with:\n" << program->logTail(30);
    EXPECT_EQ(program->stop(), 0) << program->logTail(30);
    checkFiles();

    // The matrix proves something only when the work got done.
    std::lock_guard lock(acknowledged.mutex);
    EXPECT_GE(steps, 60);
    EXPECT_GE(acknowledged.loggedSeen, FIRST_VALUE + 5) << "too little was logged to prove anything";
    EXPECT_GE(acknowledged.alertsShown.size(), 5u);
    EXPECT_GE(acknowledged.records.size(), 5u);
}

}  // namespace
