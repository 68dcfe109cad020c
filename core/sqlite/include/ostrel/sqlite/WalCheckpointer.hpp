#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace OstrelIot {

// Takes a database's commits to the disk on a thread and a connection of
// its own, after every commit of the writer it follows, so that commits made
// without a sync (synchronous NORMAL, or an UnsyncedCommits scope) reach the
// disk a moment later without their loop waiting for a flush; a power cut
// loses at most the commits since the last sync. Once the write-ahead log
// holds `checkpointPages` pages, the commit's turn is a checkpoint: it syncs
// the log, copies the committed pages back into the file and syncs that,
// and the writer's next commit starts the log over (which costs the writer
// one sync of the log's header). Below that the turn syncs the log only, so
// a writer that commits now and then does not start the log over, and so
// does not sync, at every commit. A passive checkpoint never takes the write
// lock, so the writer goes on meanwhile. The writer connection must outlive
// the checkpointer.
class WalCheckpointer {
public:
    struct Figures {
        std::uint64_t checkpoints = 0;
        std::chrono::steady_clock::duration longest{};
    };

    // Follows the commits of `writer`, a connection to `file` (in WAL mode),
    // replacing SQLite's own checkpoint after a commit, which would copy and
    // sync on the writer's thread. `name` names the thread and the log lines.
    // 0 pages checkpoints after every commit.
    WalCheckpointer(std::filesystem::path const& file, SQLite::Database& writer, std::string name,
                    int checkpointPages = 0);
    // Runs a checkpoint still asked for, then ends the thread and leaves the
    // writer's commits to SQLite's own checkpoints again.
    ~WalCheckpointer();
    WalCheckpointer(WalCheckpointer const&) = delete;
    WalCheckpointer& operator=(WalCheckpointer const&) = delete;

    // Starts a checkpoint, or, while one runs, another once it has ended: a
    // commit made while a checkpoint runs may be past what it syncs.
    void request();
    // True from a request until its checkpoint or sync (and those asked for
    // while it ran) has ended.
    bool busy() const { return checkpointRunning.load(std::memory_order_acquire); }
    Figures figures() const;

private:
    static int afterCommit(void* self, sqlite3* db, char const* name, int pages);
    // A turn after a commit: a checkpoint, or a sync of the log only.
    void ask(bool checkpoint);
    int syncLog();
    void run();

    SQLite::Database& writer;
    int checkpointPages;
    // The writer's own checkpoints, set back when the checkpointer goes.
    int writerCheckpointPages;
    std::string name;
    SQLite::Database database;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool requested = false;
    bool checkpointWanted = false;
    bool stopping = false;
    Figures figuresSoFar;
    std::atomic<bool> checkpointRunning{false};
    std::thread thread;
};

}  // namespace OstrelIot
