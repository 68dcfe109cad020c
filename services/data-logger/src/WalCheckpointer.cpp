/*
 * One worker thread runs the checkpoints on a connection of its own, outside the mutex, so that
 * request() and figures() never wait for the disk. An atomic flag is set by the first request and
 * cleared when its checkpoint has ended; requests in between are dropped, not queued. The mutex
 * guards the wake conditions and the figures.
 */
#include "WalCheckpointer.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <pthread.h>

namespace OstrelIot::DataLogger {

WalCheckpointer::WalCheckpointer(std::filesystem::path const& file)
    : database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX) {
    // A connection learns that the file runs in WAL mode when it first reads
    // it; until then a checkpoint on it does nothing.
    database.exec("PRAGMA journal_mode=WAL");
    thread = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, or the worker could miss the wake-up between its check and its
        // sleep.
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

void WalCheckpointer::request() {
    if (checkpointRunning.exchange(true, std::memory_order_acq_rel)) return;
    {
        std::lock_guard lock(mutex);
        requested = true;
    }
    wake.notify_one();
}

WalCheckpointer::Figures WalCheckpointer::figures() const {
    std::lock_guard lock(mutex);
    return figuresSoFar;
}

void WalCheckpointer::run() {
    pthread_setname_np(pthread_self(), "data-logger-ckp");
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return requested || stopping; });
        // A request still pending at the stop is dropped.
        if (stopping) return;
        requested = false;
        lock.unlock();
        auto const start = std::chrono::steady_clock::now();
        int const result =
            sqlite3_wal_checkpoint_v2(database.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        auto const took = std::chrono::steady_clock::now() - start;
        if (result != SQLITE_OK && result != SQLITE_BUSY) {
            spdlog::error("data-logger: checkpoint failed: {}", sqlite3_errstr(result));
        }
        lock.lock();
        ++figuresSoFar.checkpoints;
        if (took > figuresSoFar.longest) figuresSoFar.longest = took;
        // Cleared after the figures are updated, so whoever sees busy() turn false finds this run
        // counted.
        checkpointRunning.store(false, std::memory_order_release);
    }
}

}  // namespace OstrelIot::DataLogger
