// Record tables under load: a recipe table of 100 tags holding 10,000
// records. Measures saving the current tag values as records, loading
// records back into their tags (100 tag writes each), both through the
// data-management service on its thread with its real SQLite file, and
// "/GetGridData" for a 50-row page of the record grid over HTTP on loopback
// (one keep-alive connection; the servers run in this process). Then edits
// of 8,700 rows in a record grid ("/UpdateRecords" as data management takes
// it), one after another, while another session asks the loop a query, loads
// a record and saves one, each waiting for its answer: how long the loop
// keeps the other session waiting while an edit is applied.
#include "ostrel/testing/BenchHost.hpp"
#include "ostrel/broker/IDataManagementService.hpp"
#include "ostrel/broker/ITagCacheService.hpp"
#include "ostrel/broker/ITagService.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/data-management/Service.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/tessal-webserver/Service.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TAGS = 100;
constexpr std::size_t RECORDS = 10'000;
constexpr std::size_t REQUESTS = 2'000;
// Saves that wait for their answers.
constexpr std::size_t ANSWERED = 1'000;
constexpr auto TABLE = "bench-recipes";

// Takes the values by copy, since it sorts them, and picks index p * count, rounded down and held
// to the last element. With 2,000 values, 0.99 picks index 1980, and 1.0 gives 2000, which is held
// to 1999, the maximum. Up to 100 values, 0.99 picks the maximum as well. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// The tag cache's part: the current values, and the writes of a load counted.
class TagSource : public ServiceBase, public ITagCacheService, public ITagService {
public:
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return true; }
    std::string serviceName() const override { return "bench-tags"; }
    std::string moduleName() const override { return "bench"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }
    // Tag i has the id "2_i" and the value i in element 0. Writes are counted but not stored, so
    // each record saved from these tags gets the same values.
    std::vector<Tag> readAll(std::optional<std::uint32_t> const&) override {
        std::vector<Tag> tags;
        for (std::size_t i = 0; i < TAGS; ++i) {
            tags.push_back(Tag{fmt::format("2_{}", i), {}, {TagFieldValue{0, TagValue(static_cast<double>(i))}}});
        }
        return tags;
    }
    // Answers in the order of this source, not of the ids asked for. Unknown ids are left out, and
    // an id named twice yields one tag.
    std::vector<Tag> read(std::optional<std::uint32_t> const& sessionId,
                          std::vector<std::string> const& tagIds) override {
        std::vector<Tag> tags;
        for (auto& tag : readAll(sessionId)) {
            if (std::find(tagIds.begin(), tagIds.end(), tag.id) != tagIds.end()) tags.push_back(std::move(tag));
        }
        return tags;
    }
    std::vector<Tag> readElements(std::optional<std::uint32_t> const& sessionId,
                                  std::vector<TagElements> const& elements) override {
        std::vector<std::string> ids;
        for (auto const& wanted : elements) ids.push_back(wanted.id);
        // Every tag of this source is a single value: element 0 or nothing.
        auto tags = read(sessionId, ids);
        // A tag stays if at least one request for it starts at element 0 and asks for one element
        // or more. A request for "2_5" from element 1 on yields nothing.
        std::erase_if(tags, [&](Tag const& tag) {
            return std::none_of(elements.begin(), elements.end(), [&](TagElements const& wanted) {
                return wanted.id == tag.id && wanted.first == 0 && wanted.count > 0;
            });
        });
        return tags;
    }
    // Relaxed order is enough, because only the sum matters and no other data is published through
    // it.
    void writeTag(std::string const&, TagValue const&, std::uint64_t, std::optional<std::uint64_t>) override {
        written.fetch_add(1, std::memory_order_relaxed);
    }
    // Accepts a batch without adding to the count, so the printed number of tag writes covers
    // writeTag alone.
    bool writeTags(std::vector<WriteTagRequest> const&) override { return true; }
    void setSystemTags(std::string const&, std::vector<std::string> const&) override {}
    bool hasImport() override { return false; }
    std::vector<TagDefinition> import(std::string const&) override { return {}; }

    std::atomic<std::size_t> written{0};
};

}  // namespace

int main() {
    SystemService::Testing::BenchHost bench;
    auto tags = std::make_shared<TagSource>();
    auto records = DataManagement::Service::create();
    auto web = TessalWebserver::Service::create();
    bench.startBroker({tags, records, web});
    records->start({});
    // The cast to a reference throws if the service does not offer this interface, so a wrong
    // setup ends here and not in a measurement.
    auto& dataManagement = dynamic_cast<IDataManagementService&>(*records);

    DataManagementDefinition table;
    table.id = TABLE;
    table.name = "BenchRecipes";
    table.headerType = DataHeaderType::Recipe;
    table.fdaConform = false;
    // The table names single elements: tag "2_7" of the source appears as "2_7_0" and fills the
    // column "C7".
    for (std::size_t i = 0; i < TAGS; ++i) table.tags.push_back({fmt::format("2_{}_0", i), fmt::format("C{}", i)});
    dataManagement.setDataManagementDefinitions({table});
    dataManagement.setDataViewDefinitions({DataViewDefinition{"BenchView", TABLE, {}, {}}});
    // Port 0 leaves the choice of a free port to the system; the client asks the service for it
    // before connecting.
    web->start({{"httpPort", 0}});
    // Every queued request has run once a query returns.
    auto drain = [&] { dataManagement.getDataViewDefinitions(); };
    // Finishes the setup first, so that its work is not counted in the time of the saves.
    drain();

    auto start = Clock::now();
    // These saves are only queued and carry no callback; the drain after them makes the measured
    // time cover their execution too.
    for (std::size_t i = 0; i < RECORDS; ++i) dataManagement.writeToDatabase(TABLE, fmt::format("R{}", i), "bench");
    drain();
    double const saveSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // New records a client waits for (a record saved again unchanged writes
    // nothing, and waits for no sync): each is answered once the sync behind
    // it has ended, one at a time (a screen that saves and waits), and all
    // at once (many screens), where one sync answers every save it covers.
    std::atomic<std::size_t> answered{0};
    // The release here pairs with the acquire in waitFor, as the answers may arrive on another
    // thread than the one that waits.
    auto const answer = [&answered](IDataManagementService::Outcome const&) {
        answered.fetch_add(1, std::memory_order_release);
    };
    // Polls with sleeps of at least 50 microseconds, so in the one-at-a-time measurement each save
    // can carry up to about one such sleep on top of its own time.
    auto const waitFor = [&answered](std::size_t count) {
        while (answered.load(std::memory_order_acquire) < count)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    start = Clock::now();
    // The counter is not reset between saves, so save i waits for a count of i + 1 before the next
    // one is sent.
    for (std::size_t i = 0; i < ANSWERED; ++i) {
        dataManagement.writeToDatabase(TABLE, fmt::format("A{}", i), "bench", answer);
        waitFor(i + 1);
    }
    double const answeredOneSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Resetting is possible only because the wait above has seen all 1,000 answers; a late one
    // would be counted towards the next measurement.
    answered = 0;
    start = Clock::now();
    for (std::size_t i = 0; i < ANSWERED; ++i) {
        // The names start with B so that these are new records again and not the A records saved
        // unchanged.
        dataManagement.writeToDatabase(TABLE, fmt::format("B{}", i), "bench", answer);
    }
    waitFor(ANSWERED);
    double const answeredAllSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    for (std::size_t i = 0; i < RECORDS; ++i) dataManagement.readFromDatabase(TABLE, fmt::format("R{}", i));
    drain();
    double const loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    auto const port = static_cast<TessalWebserver::Service&>(*web).getHttpPort();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    // Sends one request and waits for its answer on the shared socket, so requests never overlap.
    // Content-Length is the body's size in bytes.
    auto post = [&](std::string const& path, std::string const& body, std::uint64_t session) {
        return SystemService::Testing::keptAliveRoundTrip(
            socket,
            fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nsessionid: {}\r\nContent-Type: application/json\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        path, session, body.size(), body));
    };
    // Session 0 stands in the header here because the session id is known only from this answer.
    auto const opened = nlohmann::json::parse(post("/OpenSession", "{}", 0));
    // The "d" of this answer is a string that itself holds JSON, hence the second parse. The
    // grid's answer below has an object there and needs only one.
    auto const session = nlohmann::json::parse(opened.at("d").get<std::string>()).at("sessionId").get<std::uint64_t>();
    std::vector<double> pageMs;
    std::size_t rows = 0;
    for (std::size_t i = 0; i < REQUESTS; ++i) {
        // The offset moves on by one page per request and starts over after 200 pages: request 199
        // asks from 9950, request 200 from 0 again. The 2,000 requests thus pass over the same
        // offsets ten times, under ten control ids that take turns.
        nlohmann::json body{{"language", "0"},
                            {"view", "BenchView"},
                            {"query",
                             {{"RequestControlId", fmt::format("grid{}", i % 10)},
                              {"Columns", {"Name", "C0", "C1", "C2", "C50", "C99", "CreatedOn"}},
                              {"Filter", nlohmann::json::array()},
                              {"Sort", nlohmann::json::array({{{"ColumnName", "Name"}, {"Descending", false}}})},
                              {"Offset", (i * 50) % RECORDS},
                              {"Count", 50}}}};
        // The body is turned into text before the clock starts and the answer is parsed after it
        // stops, so the figure holds the round trip without the client's own JSON work.
        auto const text = body.dump();
        auto const begin = Clock::now();
        auto const answer = post("/GetGridData", text, session);
        pageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        // An answer object without "d" or "Data" adds 0 rows instead of throwing, which shows as a
        // lower number of rows per page in the output.
        rows += nlohmann::json::parse(answer)["d"]["Data"].size();
    }
    socket.close();

    // Large edits: each row sets a tag column of a record of its own.
    constexpr std::size_t EDITS = 5;
    // The edits touch R0 to R8699, while the other session loads R9000 to R9999 and saves names
    // starting with P. The sessions therefore compete for the loop and not for the same records.
    constexpr std::size_t EDITED_ROWS = 8'700;
    // The vectors have no lock: editMs belongs to the main thread, queryMs and probeLoadMs to the
    // reading thread, probeSaveMs to the saving thread. The main thread may read the others only
    // after the joins.
    std::vector<double> editMs, queryMs, probeLoadMs, probeSaveMs;
    std::atomic<bool> editing{true};
    auto const timed = [](std::vector<double>& into, auto&& call) {
        auto const begin = Clock::now();
        call();
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    };
    // Turns a call with a callback into one that blocks. The promise lives on this stack, so the
    // function must not return before the answer has come. The outcome itself is dropped: a
    // refused call is timed like one that was done.
    auto const waitForAnswer = [](auto&& ask) {
        std::promise<bool> told;
        ask([&told](IDataManagementService::Outcome const& doneTold) {
            bool const done = doneTold.done();
            told.set_value(done);
        });
        told.get_future().get();
    };
    // The other session: queries and loads on one thread, saves on another.
    std::thread reading([&] {
        for (std::size_t load = 0; editing.load(); ++load) {
            timed(queryMs, [&] { dataManagement.getDataViewDefinitions(); });
            timed(probeLoadMs, [&] {
                waitForAnswer([&](auto done) {
                    dataManagement.readFromDatabase(TABLE, fmt::format("R{}", 9'000 + load % 1'000), done);
                });
            });
        }
    });
    std::thread saving([&] {
        // The number keeps rising, so each save makes a new record; saving the same name again
        // unchanged would write nothing and measure too little.
        for (std::size_t save = 0; editing.load(); ++save) {
            timed(probeSaveMs, [&] {
                waitForAnswer(
                    [&](auto done) { dataManagement.writeToDatabase(TABLE, fmt::format("P{}", save), "probe", done); });
            });
        }
    });
    for (std::size_t edit = 0; edit < EDITS; ++edit) {
        std::vector<std::map<std::string, TagValue>> rows;
        rows.reserve(EDITED_ROWS);
        for (std::size_t row = 0; row < EDITED_ROWS; ++row) {
            // "Name" picks the record and "C0" is the column set. The value edit * 8700 + row
            // never repeats: row 0 gets 0 in the first edit and 8700 in the second, so a later
            // edit always brings values that differ from the ones before.
            rows.push_back({{"Name", TagValue(fmt::format("R{}", row))},
                            {"C0", TagValue(static_cast<double>(edit * EDITED_ROWS + row))}});
        }
        std::promise<bool> told;
        // The rows are built before the clock starts; the time runs from the call to its answer,
        // and the next edit starts only after that.
        auto const begin = Clock::now();
        dataManagement.updateRecords("BenchView", rows, "bench",
                                     [&told](IDataManagementService::Outcome const& doneTold) {
                                         bool const done = doneTold.done();
                                         told.set_value(done);
                                     });
        if (!told.get_future().get()) fmt::print("an edit was refused\n");
        editMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    // Each thread looks at the flag only between rounds and first waits for its open answers. The
    // service must still be running then, so the joins come before the stops.
    editing = false;
    reading.join();
    saving.join();

    web->stop();
    records->stop();

    // The writes include the loads made during the edits, so they go beyond those of the 10,000
    // measured loads. The rows per page are a whole-number division: a single missing row in 2,000
    // pages already prints 49.
    fmt::print("tags: {}, records: {}, tag writes of the loads: {}, rows per page: {}\n", TAGS, RECORDS,
               tags->written.load(), rows / REQUESTS);
    fmt::print("records_saved_per_second: {:.0f} records/s\n", static_cast<double>(RECORDS) / saveSeconds);
    fmt::print("records_saved_answered_one_at_a_time_per_second: {:.0f} records/s\n",
               static_cast<double>(ANSWERED) / answeredOneSeconds);
    fmt::print("records_saved_answered_all_at_once_per_second: {:.0f} records/s\n",
               static_cast<double>(ANSWERED) / answeredAllSeconds);
    fmt::print("records_loaded_per_second: {:.0f} records/s\n", static_cast<double>(RECORDS) / loadSeconds);
    // With five edits, 0.5 * 5 is rounded down to index 2, the middle one of the sorted times.
    fmt::print("edit_8700_rows_answered_p50: {:.1f} ms\n", percentile(editMs, 0.5));
    fmt::print("query_during_edits_p99: {:.2f} ms\n", percentile(queryMs, 0.99));
    fmt::print("query_during_edits_max: {:.2f} ms\n", percentile(queryMs, 1.0));
    // The other session runs as many rounds as fit into the edits, so this count tells how many
    // samples stand behind the query figures.
    fmt::print("queries_during_edits: {}\n", queryMs.size());
    fmt::print("load_during_edits_p99: {:.2f} ms\n", percentile(probeLoadMs, 0.99));
    fmt::print("load_during_edits_max: {:.2f} ms\n", percentile(probeLoadMs, 1.0));
    fmt::print("save_during_edits_p50: {:.2f} ms\n", percentile(probeSaveMs, 0.5));
    fmt::print("save_during_edits_max: {:.2f} ms\n", percentile(probeSaveMs, 1.0));
    fmt::print("get_grid_data_50_rows_p50: {:.2f} ms\n", percentile(pageMs, 0.5));
    fmt::print("get_grid_data_50_rows_p99: {:.2f} ms\n", percentile(pageMs, 0.99));
    return 0;
}
