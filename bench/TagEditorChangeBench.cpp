// A stream of tag-editor changes (creates, each answered once
// "TagsRuntime.json" holds it) on a store of 5,000 tags: how long each answer
// takes, and how long a read waits for the store's loop meanwhile, which is
// what the tag editor's loop and the drivers wait for. Once with the file
// written on the store's loop (as before the writer thread) and once on its
// writer's thread.
#include "TagDefinitionStore.hpp"

#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace OstrelIot;
using Store = OstrelIot::TagDefinitionStore::TagDefinitionStore;

namespace {

// The first tags take ids "2_0" to "2_4999". The creates go on from "2_5000" to "2_5039", so no
// create meets an id already in the store.
constexpr int TAGS = 5000;
constexpr int CHANGES = 40;

TagDefinition tag(int number) {
    TagDefinition definition;
    definition.id = "2_" + std::to_string(number);
    definition.name = "Tag " + std::to_string(number);
    definition.driver = "driver-modbus";
    definition.driverParameters = {{"Address", std::to_string(number)}, {"Connection", "Line 1"}};
    definition.numericValue = TagDefinitionNumericValues{-1.5, 100, 0, 27648, 2};
    return definition;
}

// Times are in milliseconds. `measure` fills this by position, so the order of the fields must
// match its return statement.
struct Figures {
    double answerMedianMs;
    double answerMaxMs;
    double loopWaitMedianMs;
    double loopWaitMaxMs;
    std::size_t loopQueries;
    std::uintmax_t bytes;
};

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it gives the
// upper of the two middle values: for 40 answers, index 20, the 21st smallest.
double median(std::vector<double> times) {
    if (times.empty()) return 0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Runs one whole measurement on a store and home directory of its own. The calling thread sends
// the changes one after another, while a second thread keeps querying the same loop and notes how
// long each query takes.
Figures measure(bool writerThread) {
    Testing::TempHome home;
    auto const owner = std::make_shared<ServiceAsioHandler>(ServiceName{"tag-definition-store"});
    // A null writer is what selects the run with the file written on the store's loop.
    auto const writer = writerThread ? std::make_shared<ServiceAsioHandler>(ServiceName{"tag-files"}) : nullptr;
    auto projectHelper = std::make_unique<ProjectHelper>(
        std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(), std::make_unique<DirectoryHelper>());
    // The path has to be taken here, because the helper is moved into the store on the next
    // statement.
    auto const file = projectHelper->getCurrentProjectDirectory() / Store::RUNTIME_FILE_NAME;
    auto store = std::make_unique<Store>(nullptr, ConfigurationMap{}, std::make_unique<FileHandling>(),
                                         std::move(projectHelper), owner, writer);
    std::vector<TagDefinition> tags;
    for (int i = 0; i < TAGS; ++i) tags.push_back(tag(i));
    // The store is filled on its own loop, and the call returns only when that is done, so the
    // initial list is not part of any timed change.
    owner->callInContextReturn<bool>([&] {
        store->setTagDefinitions(tags);
        return true;
    });
    // An empty query to the writer's thread: once it returns, that thread has got past the work
    // queued ahead of it, which would otherwise run into the first timed changes.
    if (writer) writer->callInContextReturn<bool>([] { return true; });

    std::atomic<bool> changing{true};
    // Only the reader thread touches this until it is joined, so it needs no lock.
    std::vector<double> waits;
    std::thread reader([&] {
        while (changing) {
            auto const start = std::chrono::steady_clock::now();
            // The lookup itself is small and "2_7" is among the initial tags, so the time taken is
            // mostly the wait for the loop to come free.
            owner->callInContextReturn<bool>([&] { return store->getTagDefinitionById("2_7").has_value(); });
            waits.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<double> answers;
    for (int round = 0; round < CHANGES; ++round) {
        // The callback holds this promise by reference. Waiting for the answer below keeps it
        // alive until the callback has set it.
        std::promise<TagDefinitionChangeResult> answered;
        auto answer = answered.get_future();
        auto const start = std::chrono::steady_clock::now();
        owner->callInContext([&] {
            store->change({TagDefinitionEdit::Kind::Create, {tag(TAGS + round)}, {}},
                          [&answered](TagDefinitionChangeResult result) { answered.set_value(std::move(result)); });
        });
        // Waiting here keeps one change under way at a time. The time covers the way to the loop,
        // the store's work and the answer's way back.
        auto const result = answer.get();
        answers.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (result.outcome != TagDefinitionChangeResult::Outcome::Done) {
            std::cerr << "a create was not saved\n";
            std::exit(1);
        }
    }
    changing = false;
    reader.join();
    // The loop is stopped before the store is destroyed, since the tasks run on it use the store.
    owner->stop();
    store.reset();
    // `answers` holds one entry per change and so is not empty, but the reader may have no sample,
    // hence the zero for `waits`.
    return {median(answers), *std::max_element(answers.begin(), answers.end()),
            median(waits),   waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end()),
            waits.size(),    std::filesystem::file_size(file)};
}

void print(char const* kind, Figures const& figures) {
    std::cout << "tag-editor-changes-5000-" << kind << "-file-bytes: " << figures.bytes << " B\n";
    std::cout << "tag-editor-changes-5000-" << kind << "-answer-median: " << figures.answerMedianMs << " ms\n";
    std::cout << "tag-editor-changes-5000-" << kind << "-answer-max: " << figures.answerMaxMs << " ms\n";
    std::cout << "tag-editor-changes-5000-" << kind << "-loop-queries-during-changes: " << figures.loopQueries
              << " queries\n";
    std::cout << "tag-editor-changes-5000-" << kind << "-loop-wait-median: " << figures.loopWaitMedianMs << " ms\n";
    std::cout << "tag-editor-changes-5000-" << kind << "-loop-wait-max: " << figures.loopWaitMaxMs << " ms\n";
}

}  // namespace

int main() {
    // The two runs follow each other, so neither competes with the other for the processor or the
    // disk.
    auto const onLoop = measure(false);
    auto const onWriter = measure(true);
    print("written-on-loop", onLoop);
    print("written-on-writer", onWriter);
    return 0;
}
