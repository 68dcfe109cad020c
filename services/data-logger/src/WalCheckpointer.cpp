#include "WalCheckpointer.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <pthread.h>

namespace OstrelIot::DataLogger {

WalCheckpointer::WalCheckpointer(std::filesystem::path const& file)
    : database_(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX) {
    // A connection learns that the file runs in WAL mode when it first reads
    // it; until then a checkpoint on it does nothing.
    database_.exec("PRAGMA journal_mode=WAL");
    thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void WalCheckpointer::request() {
    if (busy_.exchange(true, std::memory_order_acq_rel)) return;
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    wake_.notify_one();
}

WalCheckpointer::Figures WalCheckpointer::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

void WalCheckpointer::run() {
    pthread_setname_np(pthread_self(), "data-logger-ckp");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return requested_ || stopping_; });
        if (stopping_) return;
        requested_ = false;
        lock.unlock();
        auto const start = std::chrono::steady_clock::now();
        int const result =
            sqlite3_wal_checkpoint_v2(database_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        auto const took = std::chrono::steady_clock::now() - start;
        if (result != SQLITE_OK && result != SQLITE_BUSY) {
            spdlog::error("data-logger: checkpoint failed: {}", sqlite3_errstr(result));
        }
        lock.lock();
        ++figures_.checkpoints;
        if (took > figures_.longest) figures_.longest = took;
        busy_.store(false, std::memory_order_release);
    }
}

}  // namespace OstrelIot::DataLogger
