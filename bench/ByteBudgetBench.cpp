// What a byte budget with shares costs each request: the web layer holds and
// gives back every request body's and every answer's bytes through it, from
// the loop and from work off it. One hold and its release by one of 64
// remote addresses present, on a budget shaped as the answers' (128 MiB, a
// share of half), a few of them holding a share and the rest little. Thread
// CPU time per pair, the best of ten rounds (the machine's other work only
// ever adds).
#include "ostrel/core/ByteBudget.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

}  // namespace

int main() {
    constexpr std::size_t MIB = 1024 * 1024;
    OstrelIot::ByteBudget budget(128 * MIB, 64 * MIB);
    std::vector<std::string> addresses;
    for (int i = 0; i < 64; ++i) addresses.push_back("192.168.10." + std::to_string(i + 1));
    // What the others hold while the requests come: two large answers,
    // every other address a page.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (!budget.hold(addresses[i], i < 2 ? 40 * MIB : 64 * 1024)) std::puts("unexpected refusal");
    }
    constexpr int PAIRS = 1'000'000;
    double best = 1e18;
    std::size_t granted = 0;
    for (int round = 0; round < 10; ++round) {
        auto const start = threadCpuNs();
        for (int i = 0; i < PAIRS; ++i) {
            auto const& address = addresses[static_cast<std::size_t>(i) % addresses.size()];
            if (budget.hold(address, 16 * 1024)) {
                ++granted;
                budget.release(address, 16 * 1024);
            }
        }
        best = std::min(best, (threadCpuNs() - start) / PAIRS);
    }
    if (granted != 10u * PAIRS) std::printf("refused: %zu\n", 10u * PAIRS - granted);
    std::printf("byte_budget_hold_release: %.1f ns\n", best);
}
