// The device-twin peer in a process of its own, for a test that measures its
// own heap: what the peer receives and decodes is not counted there. It
// listens on 127.0.0.1 on a port the system picks and prints "port <n>";
// then "received <requests> <values of time series> <bytes of time series>
// <bytes of the last time series>" whenever it has taken more. SIGUSR1 stops it ("stopped"), SIGUSR2 brings it back on the same
// port ("restarted"). "--answer-bytes <n>" pads every answer with n bytes
// (DeviceTwinPeer::answerWithBytes) until SIGHUP ("answers empty"). It runs
// until it is killed.
#include "ostrel/testing/DeviceTwinPeer.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    // Blocked before gRPC starts its threads, so that they inherit the mask
    // and the signals wait for the loop below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    OstrelIot::Testing::DeviceTwinPeer peer;
    peer.keepRequests(false);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--answer-bytes") == 0) peer.answerWithBytes(std::stoull(argv[i + 1]));
    }
    std::printf("port %d\n", peer.port());
    std::fflush(stdout);
    std::size_t reported = 0;
    for (;;) {
        timespec const poll{0, 20'000'000};
        auto const received = sigtimedwait(&signals, nullptr, &poll);
        if (received == SIGUSR1) {
            peer.stop();
            std::printf("stopped\n");
        } else if (received == SIGHUP) {
            peer.answerWithBytes(0);
            std::printf("answers empty\n");
        } else if (received == SIGUSR2) {
            std::printf(peer.restart() ? "restarted\n" : "not restarted\n");
        }
        if (auto const count = peer.receivedCount(); count != reported) {
            reported = count;
            std::printf("received %zu %llu %llu %llu\n", count,
                        static_cast<unsigned long long>(peer.timeSeriesValues()),
                        static_cast<unsigned long long>(peer.timeSeriesBytes()),
                        static_cast<unsigned long long>(peer.lastTimeSeriesBytes()));
        }
        std::fflush(stdout);
    }
}
