// Cost of the alert notifier's two hot paths: trigger evaluation for every
// element of every tag batch (10,000 alert definitions on 10,000 tags,
// batches that flip 1,000 trigger inputs each), and writing raised alerts to
// the alert database, one transaction per alert (an operator's request) and
// one per tag batch of 1,000 (as the notifier stores what a batch raises);
// and one tag batch that raises, then one that ends, an alert of each of
// 20,000 definitions at one time (one tag feeding all their triggers).
#include "CurrentAlertsStore.hpp"
#include "CurrentValueStore.hpp"
#include "SQLiteAlertDAO.hpp"
#include "Triggers.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TAG_COUNT = 10'000;
// Must divide TAG_COUNT and ALERTS_STORED: ten batches then cover each tag once, and the stored
// alerts end on a full batch.
constexpr std::size_t BATCH_SIZE = 1'000;
constexpr std::size_t ALERTS_STORED = 20'000;
constexpr auto MIN_DURATION = std::chrono::seconds(2);

struct Figure {
    std::string name;
    double value;
    std::string unit;
};

class FolderPathProvider final : public ISQLiteDatabasePathProvider {
public:
    explicit FolderPathProvider(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path getDatabasePath(std::string const& name) const override { return folder_ / (name + ".db"); }

private:
    std::filesystem::path folder_;
};

// CPU time of this thread: on a shared machine the wall-clock rate also
// measures the other processes, so both are printed.
double threadSeconds() {
    // The thread clock counts the calling thread alone. Work that a callee hands to another thread
    // shows in the wall-clock figures but not in these.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The index wraps at TAG_COUNT, so a definition near the end can ask for a neighbour past it:
// index 9,999 asks for tag 10,001 and gets "1_0".
TriggerParameter tag(std::size_t i) { return TriggerParameter{fmt::format("{}_0", i % TAG_COUNT), TagValue{}, 0}; }
TriggerParameter constant(TagValue value) { return TriggerParameter{"", std::move(value), 1}; }

// Has to agree with case 1 in definitions(): the tags with remainder 1 are fed booleans and the
// others doubles, as their triggers are set up for.
bool isBooleanTag(std::size_t i) { return i % 6 == 1; }

// One definition per tag, with a mix of the trigger families.
std::vector<AlertDefinition> definitions() {
    std::vector<AlertDefinition> result;
    for (std::size_t i = 0; i < TAG_COUNT; ++i) {
        AlertDefinition d;
        // Numbers start at 1, and measureDatabase counts on it when it addresses the definition at
        // index n as n + 1.
        d.number = i + 1;
        d.runtimeId = fmt::format("r{}", i);
        // The doubled braces come out of fmt as single ones, so index 5 gets the text "Alert 5
        // {1}".
        d.texts = {{0, fmt::format("Alert {} {{1}}", i)}, {1031, fmt::format("Alarm {} {{1}}", i)}};
        d.groups = {"area", "line", "", ""};
        // 10,000 definitions over six cases give 1,667 each for remainders 0 to 3 and 1,666 each
        // for 4 and 5. The constants lie within 0 to 1, the two values the numeric tags are fed.
        switch (i % 6) {
            case 0: d.triggerType = 1, d.triggerParameters = {tag(i), constant(0.0)}; break;
            case 1: d.triggerType = 4, d.triggerParameters = {tag(i)}; break;
            case 2: d.triggerType = 7, d.triggerParameters = {tag(i), constant(0.5)}; break;
            // Two tags feed this trigger, so a tag can serve two definitions: "5_0" is an input of
            // index 3 and of index 5.
            case 3: d.triggerType = 10, d.triggerParameters = {tag(i), tag(i + 2)}; break;
            case 4: d.triggerType = 11, d.triggerParameters = {tag(i), constant(0.25), constant(0.75)}; break;
            default: d.triggerType = 16, d.triggerParameters = {tag(i), constant(0.3), constant(0.6)}; break;
        }
        result.push_back(std::move(d));
    }
    return result;
}

void measureTriggers(std::vector<AlertDefinition> const& all, std::vector<Figure>& figures) {
    CurrentAlertsStore alerts;
    alerts.setAlertDefinitions(all);
    CurrentValueStore values;
    // The inputs are laid out from the evaluation records, which exist only once the definitions
    // are set. Both stores are then addressed with the same slot numbers, so a change of
    // definitions needs a new layout.
    values.layOutInputs(alerts.getEvaluationRecords());
    // The batches: element ids as the notifier forms them once per element.
    std::vector<std::string> ids;
    // Built before the clock starts, which keeps the formatting of 10,000 strings out of the rate.
    for (std::size_t i = 0; i < TAG_COUNT; ++i) ids.push_back(fmt::format("{}_0", i));
    auto const& dependents = alerts.getDependents();

    std::size_t evaluations = 0;
    std::size_t raised = 0;
    std::size_t batches = 0;
    auto const start = Clock::now();
    auto const cpuStart = threadSeconds();
    TimePoint time{std::chrono::milliseconds(1'700'000'000'000)};
    while (Clock::now() - start < MIN_DURATION) {
        // The elapsed time is checked once per ten batches, so reading the clock hardly weighs on
        // the figure and a run ends after a whole pass over the tags, a little past MIN_DURATION.
        for (int repeat = 0; repeat < 10; ++repeat, ++batches) {
            time += std::chrono::milliseconds(1);
            bool const high = batches % 2 == 0;
            // Successive batches take successive blocks of tags: batch 12 starts at 12,000 %
            // 10,000 = 2,000.
            std::size_t const first = (batches * BATCH_SIZE) % TAG_COUNT;
            for (std::size_t k = 0; k < BATCH_SIZE; ++k) {
                std::size_t const i = (first + k) % TAG_COUNT;
                TagFieldValue const element{0, isBooleanTag(i) ? TagValue(high) : TagValue(high ? 1.0 : 0.0), time,
                                            TagState::OK};
                auto const dependent = dependents.find(ids[i]);
                if (dependent == dependents.end()) continue;
                for (auto const input : dependent->second.triggerInputs) {
                    auto& inputs = values.inputsOf(input.slot);
                    // The new value has to be in place before evaluate reads the inputs. A trigger
                    // with two tags is evaluated once for each of them, with the other input as it
                    // was last stored.
                    inputs.store(input.input, element);
                    // Counts the evaluations that came out true, not alerts: a trigger that stays
                    // true adds one each time it is evaluated.
                    raised += evaluate(alerts.getEvaluationRecord(input.slot), inputs, false) ? 1 : 0;
                    ++evaluations;
                }
            }
        }
    }
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double const cpuSeconds = threadSeconds() - cpuStart;
    fmt::print("trigger evaluations: {} in {} batches, {} true, {:.2f} s ({:.2f} s CPU)\n", evaluations, batches,
               raised, seconds, cpuSeconds);
    figures.push_back({"trigger evaluations", evaluations / seconds, "evaluations/s"});
    figures.push_back({"trigger evaluations per CPU second", evaluations / cpuSeconds, "evaluations/s"});
}

void measureDatabase(std::vector<AlertDefinition> const& all, std::vector<Figure>& figures) {
    // Declared before the DAO and so destroyed after it, which keeps the folder in place for as
    // long as the database is in use.
    Testing::TempDirectory folder;
    SQLiteAlertDAO dao(std::make_unique<FolderPathProvider>(folder.path()));
    auto start = Clock::now();
    // The definitions go in first because the alerts below refer to them by number.
    dao.updateAlertDefinitions(all);
    figures.push_back({"definitions versioned (first time)",
                       all.size() / std::chrono::duration<double>(Clock::now() - start).count(), "definitions/s"});

    auto const base = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Stores ALERTS_STORED alerts with indices from "first" on. With perTransaction 1 no batch is
    // opened at all. With 1,000 and first 20,000, a batch opens at 20,000 and closes at 20,999,
    // and the last one closes at 39,999. A count that perTransaction does not divide would leave
    // the last batch open.
    auto store = [&](std::size_t first, std::size_t perTransaction, std::string const& name) {
        auto const begin = Clock::now();
        auto const cpuBegin = threadSeconds();
        for (std::size_t i = first; i < first + ALERTS_STORED; ++i) {
            if (perTransaction > 1 && (i - first) % perTransaction == 0) dao.beginBatch();
            // The definition numbers cycle through 1 to 10,000, so each definition gets two alerts
            // per run. Adding i milliseconds gives every alert a time of its own, across both
            // runs.
            dao.createAlert(i % all.size() + 1, base + std::chrono::milliseconds(i),
                            {{"1", static_cast<double>(i)}, {"2", "operator text"}, {"3", i % 2 == 0}});
            if (perTransaction > 1 && (i - first + 1) % perTransaction == 0) dao.endBatch();
        }
        double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        double const cpuSeconds = threadSeconds() - cpuBegin;
        fmt::print("{}: {} in {:.2f} s ({:.2f} s CPU)\n", name, ALERTS_STORED, seconds, cpuSeconds);
        figures.push_back({name, ALERTS_STORED / seconds, "alerts/s"});
        figures.push_back({name + " per CPU second", ALERTS_STORED / cpuSeconds, "alerts/s"});
    };
    store(0, 1, "alerts stored, one transaction each");
    // Starts where the first run ended, so the times go on rising. These alerts join the 20,000
    // already in the database.
    store(ALERTS_STORED, BATCH_SIZE, "alerts stored, one transaction per batch");

    start = Clock::now();
    auto const read = dao.getAll();
    figures.push_back(
        {"getAll of the stored alerts", std::chrono::duration<double>(Clock::now() - start).count() * 1000, "ms"});
    // Both runs wrote to the same database, so 40,000 alerts are expected. A difference is
    // reported, but the benchmark goes on.
    if (read.size() != 2 * ALERTS_STORED) {
        fmt::print("getAll read {} alerts, not {}\n", read.size(), 2 * ALERTS_STORED);
    }
}

// The alerts of one tag batch share its time: their ends must cost no more
// than those of alerts apart.
void measureOneTime(std::vector<AlertDefinition> const& all, std::vector<Figure>& figures) {
    Testing::TempDirectory folder;
    SQLiteAlertDAO dao(std::make_unique<FolderPathProvider>(folder.path()));
    std::vector<AlertDefinition> many;
    for (std::size_t i = 0; i < ALERTS_STORED; ++i) {
        // There are twice as many alerts as definitions in "all", so each one is copied twice
        // under a new number: index 10,000 is a copy of the first, numbered 10,001. Storing them
        // happens before the clock starts.
        auto definition = all[i % all.size()];
        definition.number = i + 1;
        many.push_back(std::move(definition));
    }
    dao.updateAlertDefinitions(many);
    auto const time = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    std::vector<std::uint64_t> ids;
    auto begin = Clock::now();
    dao.beginBatch();
    // The ids are kept because markGone needs them to end the same alerts below.
    for (auto const& definition : many) ids.push_back(dao.createAlert(definition.number, time, {}));
    // Closing the batch lies within the timed span, so finishing the transaction counts towards
    // the rate. The same holds for the ends.
    dao.endBatch();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    figures.push_back({"alerts of one time raised in one batch", ids.size() / seconds, "alerts/s"});
    begin = Clock::now();
    dao.beginBatch();
    // All alerts end at the same moment too, one second after they were raised. Only the time
    // stamp moves on; nothing waits.
    for (auto const id : ids) dao.markGone(id, time + std::chrono::seconds(1));
    dao.endBatch();
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    figures.push_back({"alerts of one time ended in one batch", ids.size() / seconds, "alerts/s"});
}

}  // namespace

int main() {
    // Keeps log lines below warning level out of the output and out of the timings.
    spdlog::set_level(spdlog::level::warn);
    auto const all = definitions();
    std::vector<Figure> figures;
    measureTriggers(all, figures);
    measureDatabase(all, figures);
    measureOneTime(all, figures);
    for (auto const& f : figures) fmt::print("{}: {:.1f} {}\n", f.name, f.value, f.unit);
}
