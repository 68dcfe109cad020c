#include "ostrel/sqlite/WalCheckpointer.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <pthread.h>

#include <utility>

namespace OstrelIot {

WalCheckpointer::WalCheckpointer(std::filesystem::path const& file, SQLite::Database& writer, std::string name,
                                 int checkpointPages)
    : writer(writer),
      checkpointPages(checkpointPages),
      writerCheckpointPages(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt()),
      name(std::move(name)),
      database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX) {
    // A connection learns that the file runs in WAL mode when it first reads
    // it; until then a checkpoint on it does nothing.
    database.exec("PRAGMA journal_mode=WAL");
    thread = std::thread([this] { run(); });
    sqlite3_wal_hook(writer.getHandle(), &WalCheckpointer::afterCommit, this);
}

WalCheckpointer::~WalCheckpointer() {
    // SQLite's own checkpoints take the writer's later commits (a last one
    // at its close) to the disk.
    sqlite3_wal_autocheckpoint(writer.getHandle(), writerCheckpointPages);
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

int WalCheckpointer::afterCommit(void* self, sqlite3* /*db*/, char const* /*name*/, int pages) {
    auto& checkpointer = *static_cast<WalCheckpointer*>(self);
    checkpointer.ask(pages >= checkpointer.checkpointPages);
    return SQLITE_OK;
}

void WalCheckpointer::request() { ask(true); }

void WalCheckpointer::ask(bool checkpoint) {
    {
        std::lock_guard lock(mutex);
        checkpointRunning.store(true, std::memory_order_release);
        checkpointWanted = checkpointWanted || checkpoint;
        if (requested) return;
        requested = true;
    }
    wake.notify_one();
}

int WalCheckpointer::syncLog() {
    // The log's file as this connection has it open: a sync of it takes
    // every commit written to it so far to the disk, whichever connection
    // wrote it.
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(database.getHandle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr) {
        return sqlite3_wal_checkpoint_v2(database.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

WalCheckpointer::Figures WalCheckpointer::figures() const {
    std::lock_guard lock(mutex);
    return figuresSoFar;
}

void WalCheckpointer::run() {
    // At most 15 characters.
    pthread_setname_np(pthread_self(), (name.substr(0, 11) + "-ckp").c_str());
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return requested || stopping; });
        // A commit asked for its sync before the stop: it gets it.
        if (!requested) return;
        requested = false;
        bool const checkpoint = std::exchange(checkpointWanted, false);
        lock.unlock();
        auto const start = std::chrono::steady_clock::now();
        int const result =
            checkpoint
                ? sqlite3_wal_checkpoint_v2(database.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr)
                : syncLog();
        auto const took = std::chrono::steady_clock::now() - start;
        if (result != SQLITE_OK && result != SQLITE_BUSY) {
            spdlog::error("{}: {} failed: {}", name, checkpoint ? "checkpoint" : "sync of the log",
                          sqlite3_errstr(result));
        }
        lock.lock();
        if (!checkpoint) {
            if (!requested) checkpointRunning.store(false, std::memory_order_release);
            continue;
        }
        ++figuresSoFar.checkpoints;
        if (took > figuresSoFar.longest) figuresSoFar.longest = took;
        if (!requested) checkpointRunning.store(false, std::memory_order_release);
    }
}

}  // namespace OstrelIot
