// What the row checksum costs: the data logger takes the SHA-256 of one
// short text per logged value, on its writer's thread. Core's sha256Hex
// against the one-shot SHA256() of OpenSSL's low-level interface (which the
// checksum used before), on texts of the checksum's shape and size. Thread
// CPU time per call, the best of ten rounds (the machine's other work only
// ever adds).
#include "ostrel/core/HexDigest.hpp"

#include <openssl/sha.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

double threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The reference: the low-level one-shot digest, then hex.
std::string lowLevelSha256Hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex(2 * SHA256_DIGEST_LENGTH, '0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        hex[2 * i] = DIGITS[digest[i] >> 4];
        hex[2 * i + 1] = DIGITS[digest[i] & 0x0f];
    }
    return hex;
}

// CPU time of one round of calls, per call.
double nsPerCall(std::function<std::string(std::string_view)> const& digest, std::vector<std::string> const& texts) {
    constexpr int CALLS = 100000;
    std::size_t sink = 0;
    auto const start = threadCpuNs();
    for (int i = 0; i < CALLS; ++i) sink += digest(texts[static_cast<std::size_t>(i) % texts.size()])[0];
    auto const used = (threadCpuNs() - start) / CALLS;
    if (sink == 0) std::puts("unexpected");
    return used;
}

}  // namespace

int main() {
    // Time, constant and value as the checksum joins them.
    std::vector<std::string> const texts{"2024-03-01T08:15:30.250OSTRL12.5", "2024-03-01T08:15:30.001OSTRLtrue",
                                         "2024-03-01T08:15:30.001OSTRL1.23457e+06",
                                         "2024-03-01T08:15:30.001OSTRL" + std::string(200, 'x')};
    for (auto const& text : texts) {
        if (OstrelIot::sha256Hex(text) != lowLevelSha256Hex(text)) {
            std::puts("the two digests differ");
            return 1;
        }
    }
    // Rounds of the two alternate, so that a busy spell of the machine
    // falls on both; the best round of each counts.
    double core = 1e18;
    double lowLevel = 1e18;
    for (int round = 0; round < 10; ++round) {
        core = std::min(core, nsPerCall([](std::string_view text) { return OstrelIot::sha256Hex(text); }, texts));
        lowLevel = std::min(lowLevel, nsPerCall(lowLevelSha256Hex, texts));
    }
    std::printf("sha256Hex per checksum text: %.0f ns\n", core);
    std::printf("SHA256() and hex per checksum text: %.0f ns\n", lowLevel);
    return 0;
}
