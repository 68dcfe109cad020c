#include "ostrel/sqlite/WalCheckpointer.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <pthread.h>

#include <thread>
#include <utility>

namespace OstrelIot {

namespace {

// How long the writer waits for a lock its own checkpointer holds: the
// checkpointer holds the write lock only while it reads the log's header
// again, but a loaded machine may take its thread off the processor for a
// time slice meanwhile. Well below what a loop may wait on the disk.
constexpr std::chrono::milliseconds OWN_CHECKPOINT_LOCK_WAIT{2};
// The writer looks at the lock again after this long.
constexpr std::chrono::microseconds LOCK_POLL{100};

}  // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path const& file, SQLite::Database& writer, std::string name,
                                 int checkpointPages)
    : writer(writer),
      checkpointPages(checkpointPages),
      writerCheckpointPages(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt()),
      writerBusyTimeout(writer.execAndGet("PRAGMA busy_timeout").getInt()),
      name(std::move(name)),
      database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX) {
    // A connection learns that the file runs in WAL mode when it first reads
    // it; until then a checkpoint on it does nothing.
    database.exec("PRAGMA journal_mode=WAL");
    thread = std::thread([this] { run(); });
    sqlite3_busy_handler(writer.getHandle(), &WalCheckpointer::onWriterBusy, this);
    sqlite3_wal_hook(writer.getHandle(), &WalCheckpointer::afterCommit, this);
}

WalCheckpointer::~WalCheckpointer() {
    // SQLite's own checkpoints take the writer's later commits (a last one
    // at its close) to the disk.
    sqlite3_wal_autocheckpoint(writer.getHandle(), writerCheckpointPages);
    sqlite3_busy_timeout(writer.getHandle(), static_cast<int>(writerBusyTimeout.count()));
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

// SQLite calls it on the writer's thread when a statement finds a lock
// taken; 0 ends the wait with "database is locked".
int WalCheckpointer::onWriterBusy(void* self, int attempts) {
    auto& checkpointer = *static_cast<WalCheckpointer*>(self);
    auto const now = std::chrono::steady_clock::now();
    if (attempts == 0) checkpointer.writerBusySince = now;
    auto const waited = now - checkpointer.writerBusySince;
    bool const ownCheckpoint = checkpointer.checkpointRunning.load(std::memory_order_acquire) &&
                               waited < OWN_CHECKPOINT_LOCK_WAIT;
    if (!ownCheckpoint && waited >= checkpointer.writerBusyTimeout) return 0;
    std::this_thread::sleep_for(LOCK_POLL);
    return 1;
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
