// What the snapshot guard costs on the tag batch path: the check of each
// batch element once the markers ran (the steady state), the check while a
// snapshot of the whole plant is guarded (the short window after it), and
// the noting of that snapshot. A plant of 2,000 tags of 5 elements; thread
// CPU time per element, the best of ten rounds (the machine's other work
// only ever adds).
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TagSnapshotGuard.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace OstrelIot;

namespace {

double threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

constexpr std::size_t TAGS = 2000;
constexpr std::uint32_t ELEMENTS = 5;
TimePoint const T0{std::chrono::hours(24 * 365 * 50)};

std::vector<Tag> plant() {
    std::vector<Tag> tags;
    for (std::size_t t = 0; t < TAGS; ++t) {
        Tag tag{"2_" + std::to_string(t), "Tag" + std::to_string(t), {}};
        tag.values.resize(ELEMENTS);
        for (std::uint32_t e = 0; e < ELEMENTS; ++e) {
            tag.values[e].index = e;
            tag.values[e].timestamp = T0;
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

std::vector<TagUpdate> batchOf(std::vector<Tag> const& tags) {
    std::vector<TagUpdate> batch;
    for (auto const& tag : tags) batch.push_back(TagUpdate{tag.id, tag.name, std::nullopt, tag.values});
    for (auto& update : batch) {
        for (auto& element : update.values) element.timestamp = T0 - std::chrono::milliseconds(1);
    }
    return batch;
}

// CPU time per batch element of checking the whole batch, best of rounds.
double checkNs(TagSnapshotGuard const& guard, std::vector<TagUpdate> const& batch, std::size_t& stale) {
    double best = 1e18;
    for (int round = 0; round < 10; ++round) {
        std::size_t found = 0;
        auto const start = threadCpuNs();
        for (int pass = 0; pass < 20; ++pass) {
            for (auto const& update : batch) {
                for (auto const& element : update.values) found += guard.stale(update, element) ? 1 : 0;
            }
        }
        best = std::min(best, (threadCpuNs() - start) / (20.0 * TAGS * ELEMENTS));
        stale = found / 20;
    }
    return best;
}

}  // namespace

int main() {
    auto const tags = plant();
    auto const batch = batchOf(tags);
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"bench"});
    TagSnapshotGuard guard(loop);
    double noteNs = 1e18;
    double activeNs = 0;
    double inactiveNs = 0;
    std::size_t activeStale = 0;
    std::size_t inactiveStale = 0;
    loop->callInContextReturn<bool>([&] {
        for (int round = 0; round < 10; ++round) {
            auto const start = threadCpuNs();
            for (auto const& tag : tags) guard.note(tag);
            noteNs = std::min(noteNs, (threadCpuNs() - start) / (TAGS * ELEMENTS));
        }
        guard.seal();
        activeNs = checkNs(guard, batch, activeStale);
        return true;
    });
    // The marker has run once a later query returns.
    loop->callInContextReturn<bool>([&] {
        inactiveNs = checkNs(guard, batch, inactiveStale);
        return true;
    });
    loop->stop();
    if (activeStale != TAGS * ELEMENTS || inactiveStale != 0) {
        std::printf("unexpected: %zu stale while guarded, %zu after\n", activeStale, inactiveStale);
        return 1;
    }
    std::printf("snapshot-guard-check-after-marker: %.2f ns/element\n", inactiveNs);
    std::printf("snapshot-guard-check-while-guarded: %.2f ns/element\n", activeNs);
    std::printf("snapshot-guard-note: %.2f ns/element\n", noteNs);
    return 0;
}
