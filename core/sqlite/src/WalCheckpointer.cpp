#include "ostrel/sqlite/WalCheckpointer.hpp"

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <pthread.h>

#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace OstrelIot {

namespace {

// How long the writer waits for a lock its own checkpointer holds: the
// checkpointer holds the write lock only while it reads the log's header
// again, but a loaded machine may take its thread off the processor for a
// time slice meanwhile. Well below what a loop may wait on the disk.
constexpr std::chrono::milliseconds OWN_CHECKPOINT_LOCK_WAIT{2};
// The writer looks at the lock again after this long.
constexpr std::chrono::microseconds LOCK_POLL{100};
// PRAGMA synchronous's value for NORMAL.
constexpr int SYNCHRONOUS_NORMAL = 1;

}  // namespace

WalCheckpointer::WalCheckpointer(std::filesystem::path const& file, SQLite::Database& writer, std::string name,
                                 int checkpointPages, int restartPages)
    : writer(writer),
      checkpointPages(checkpointPages),
      restartPages(restartPages),
      writerCheckpointPages(writer.execAndGet("PRAGMA wal_autocheckpoint").getInt()),
      writerSynchronous(writer.execAndGet("PRAGMA synchronous").getInt()),
      writerBusyTimeout(writer.execAndGet("PRAGMA busy_timeout").getInt()),
      name(std::move(name)),
      database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX) {
    // A connection learns that the file runs in WAL mode when it first reads
    // it; until then a checkpoint on it does nothing.
    database.exec("PRAGMA journal_mode=WAL");
    // Only a checkpoint that starts the log over waits for a lock.
    sqlite3_busy_timeout(database.getHandle(), static_cast<int>(RESTART_WAIT.count()));
    thread = std::thread([this] { run(); });
    // Only a writer that syncs at checkpoints: one that syncs every commit
    // (FULL) keeps doing so.
    if (writerSynchronous == SYNCHRONOUS_NORMAL) writer.exec("PRAGMA synchronous=OFF");
    sqlite3_busy_handler(writer.getHandle(), &WalCheckpointer::onWriterBusy, this);
    sqlite3_wal_hook(writer.getHandle(), &WalCheckpointer::afterCommit, this);
}

WalCheckpointer::~WalCheckpointer() {
    // SQLite's own checkpoints take the writer's later commits (a last one
    // at its close) to the disk.
    sqlite3_wal_autocheckpoint(writer.getHandle(), writerCheckpointPages);
    try {
        // Before the last checkpoint at the writer's close, which syncs at
        // this level.
        writer.exec("PRAGMA synchronous=" + std::to_string(writerSynchronous));
    } catch (std::exception const& error) {
        spdlog::error("{}: Couldn't set the writer's sync level back: {}", name, error.what());
    }
    sqlite3_busy_timeout(writer.getHandle(), static_cast<int>(writerBusyTimeout.count()));
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
    // Every caller asked with a request the last turn ran; none is left
    // without its answer whatever happened.
    answer(std::numeric_limits<std::uint64_t>::max(), false);
}

int WalCheckpointer::afterCommit(void* self, sqlite3* /*db*/, char const* /*name*/, int pages) {
    auto& checkpointer = *static_cast<WalCheckpointer*>(self);
    checkpointer.ask(pages >= checkpointer.checkpointPages, true,
                     checkpointer.restartPages > 0 && pages >= checkpointer.restartPages);
    return SQLITE_OK;
}

// SQLite calls it on the writer's thread when a statement finds a lock
// taken; 0 ends the wait with "database is locked".
int WalCheckpointer::onWriterBusy(void* self, int attempts) {
    auto& checkpointer = *static_cast<WalCheckpointer*>(self);
    auto const now = std::chrono::steady_clock::now();
    if (attempts == 0) checkpointer.writerBusySince = now;
    auto const waited = now - checkpointer.writerBusySince;
    bool const ownCheckpoint =
        checkpointer.checkpointRunning.load(std::memory_order_acquire) && waited < OWN_CHECKPOINT_LOCK_WAIT;
    if (!ownCheckpoint && waited >= checkpointer.writerBusyTimeout) return 0;
    std::this_thread::sleep_for(LOCK_POLL);
    return 1;
}

void WalCheckpointer::request() { ask(true, false); }

void WalCheckpointer::awaitRestart() {
    std::unique_lock lock(mutex);
    restarted.wait(lock, [this] { return !restartRunning.load(std::memory_order_acquire); });
}

void WalCheckpointer::awaitIdle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return !checkpointRunning.load(std::memory_order_acquire); });
}

void WalCheckpointer::whenSynced(Synced done) {
    {
        std::unique_lock lock(mutex);
        if (commits > syncedCommits) {
            waiting.emplace_back(commits, std::move(done));
            // The turn the last commit asked for may have begun before the
            // caller waited: it then synced nothing for it (a checkpoint
            // alone may copy and sync nothing), and the next one does.
            checkpointRunning.store(true, std::memory_order_release);
            if (requested) return;
            requested = true;
            lock.unlock();
            wake.notify_one();
            return;
        }
    }
    done(true);
}

void WalCheckpointer::answer(std::uint64_t covered, bool synced) {
    std::vector<Synced> due;
    {
        std::lock_guard lock(mutex);
        if (synced && covered > syncedCommits) syncedCommits = covered;
        while (!waiting.empty() && waiting.front().first <= covered) {
            due.push_back(std::move(waiting.front().second));
            waiting.pop_front();
        }
    }
    for (auto const& done : due) {
        try {
            done(synced);
        } catch (std::exception const& error) {
            spdlog::error("{}: an answer after the sync failed: {}", name, error.what());
        }
    }
}

void WalCheckpointer::ask(bool checkpoint, bool committed, bool restart) {
    {
        std::lock_guard lock(mutex);
        if (committed) ++commits;
        checkpointRunning.store(true, std::memory_order_release);
        checkpointWanted = checkpointWanted || checkpoint || restart;
        restartWanted = restartWanted || restart;
        if (restart) restartRunning.store(true, std::memory_order_release);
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
        bool const restart = std::exchange(restartWanted, false);
        // What this turn's sync covers: the commits counted before it began.
        auto const covered = commits;
        bool const answering = !waiting.empty();
        lock.unlock();
        // Those waiting for an answer are answered after the sync of the log,
        // before the checkpoint copies it back (the copy has its own syncs,
        // and may copy nothing while a reader holds an older snapshot).
        if (answering || !checkpoint) {
            int const result = syncLog();
            if (result != SQLITE_OK) spdlog::error("{}: sync of the log failed: {}", name, sqlite3_errstr(result));
            answer(covered, result == SQLITE_OK);
        }
        std::chrono::steady_clock::duration took{};
        if (checkpoint) {
            auto const start = std::chrono::steady_clock::now();
            int result =
                sqlite3_wal_checkpoint_v2(database.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            // The restart holds the writer off only for what came since the
            // passive copy. One that finds the writer or a reader still
            // there after its wait copies what it can, as a passive one
            // does; the next commit asks again.
            if (restart && result == SQLITE_OK) {
                result = sqlite3_wal_checkpoint_v2(database.getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                                   nullptr);
            }
            took = std::chrono::steady_clock::now() - start;
            if (result != SQLITE_OK && result != SQLITE_BUSY) {
                spdlog::error("{}: checkpoint failed: {}", name, sqlite3_errstr(result));
            }
        }
        lock.lock();
        if (checkpoint) {
            ++figuresSoFar.checkpoints;
            if (took > figuresSoFar.longest) figuresSoFar.longest = took;
        }
        if (!restartWanted && restart) {
            restartRunning.store(false, std::memory_order_release);
            restarted.notify_all();
        }
        if (!requested) {
            checkpointRunning.store(false, std::memory_order_release);
            idle.notify_all();
        }
    }
}

WalCheckpointer::Synced onLoopWhenSynced(std::shared_ptr<ServiceAsioHandler> const& loop,
                                         WalCheckpointer::Synced done) {
    if (!loop) return done;
    // Not a share of the loop: an answer waiting for its sync does not keep
    // a stopped service's loop alive. A stop answers it all the same: the
    // checkpointer's last sync answers those still waiting when the service
    // destroys it, after its loop has ended, and the loop's stop those the
    // sync answered before but the loop never took.
    return [loop = std::weak_ptr<ServiceAsioHandler>(loop), done = std::move(done)](bool synced) {
        auto answer = [done, synced] { done(synced); };
        if (auto const running = loop.lock()) {
            running->callInContextOrElse(answer, answer);
        } else {
            answer();
        }
    };
}

}  // namespace OstrelIot
