#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace OstrelIot {

class ServiceAsioHandler;

// Takes a database's commits to the disk on a thread and a connection of its
// own, after every commit of the writer it follows, so that commits made
// without a sync (synchronous NORMAL, or an UnsyncedCommits scope) reach the
// disk a moment later without their loop waiting for a flush; a power cut
// loses at most the commits since the last sync. Once the write-ahead log
// holds `checkpointPages` pages, the commit's turn is a checkpoint: it syncs
// the log, copies the committed pages back into the file and syncs that, and
// the writer's next commit starts the log over. SQLite syncs the new header
// of a log started over on the writer's thread, a flush of the disk that a
// loaded disk stretches to tens of milliseconds; a writer that syncs its
// commits at checkpoints only (synchronous NORMAL) is therefore set to sync
// nothing while the checkpointer follows it: the checkpointer's sync after
// that commit takes the header to the disk with the commit's pages, and its
// checkpoints sync on its own connection. Below `checkpointPages` the turn
// syncs the log only, so a writer that commits now and then does not start
// the log over at every commit. A passive checkpoint never takes the write
// lock, so the writer goes on meanwhile; but a checkpoint that reads the
// log's header while the writer's commit is rewriting it sees two halves that
// differ, and takes the write lock for the moment it reads the header again.
// A writer that asks for the lock in that moment (its next commit) would fail
// with "database is locked", and a preempted checkpointer thread stretches
// the moment to a time slice. The writer therefore waits for a lock while its
// own checkpointer runs, a few milliseconds at most; for a lock another
// program holds it waits only as long as its opener set. The writer
// connection must outlive the checkpointer.
//
// A writer that commits again before each checkpoint has copied the log
// back keeps the log from starting over, and it grows for as long as the
// writer keeps up its pace. Once it holds `restartPages` pages, the turn is
// a checkpoint that waits (on this thread, up to RESTART_WAIT) for the
// writer's open transaction and holds the writer off while it copies the
// whole log back, then cuts the log to nothing; the writer's statements
// meanwhile fail after its wait as for any lock. A writer that begins no
// transaction while restarting() meets none of that: the restart then
// takes the lock at once and has nothing new to copy.
//
// A change that someone is told is done (an operator's acknowledgement, a
// saved record) is committed on the loop without a sync and answered through
// whenSynced: the loop goes on with other work while this thread syncs, and
// the answer leaves once the sync that covers the commit has ended.
class WalCheckpointer {
public:
    // Told whether the log was synced: false when the sync failed, and the
    // commits it was to cover may be lost to a power cut.
    using Synced = std::function<void(bool synced)>;

    struct Figures {
        std::uint64_t checkpoints = 0;
        std::chrono::steady_clock::duration longest{};
    };

    // Follows the commits of `writer`, a connection to `file` (in WAL mode),
    // replacing SQLite's own checkpoint after a commit, which would copy and
    // sync on the writer's thread. `name` names the thread and the log lines.
    // 0 pages checkpoints after every commit; 0 restart pages never holds
    // the writer off.
    WalCheckpointer(std::filesystem::path const& file, SQLite::Database& writer, std::string name,
                    int checkpointPages = 0, int restartPages = 0);
    // The longest a checkpoint that starts the log over waits for the
    // writer's transaction and the readers' snapshots.
    static constexpr std::chrono::milliseconds RESTART_WAIT{2000};
    // Runs a checkpoint still asked for, then ends the thread and leaves the
    // writer's commits to SQLite's own checkpoints and syncs again.
    ~WalCheckpointer();
    WalCheckpointer(WalCheckpointer const&) = delete;
    WalCheckpointer& operator=(WalCheckpointer const&) = delete;

    // Starts a checkpoint, or, while one runs, another once it has ended: a
    // commit made while a checkpoint runs may be past what it syncs.
    void request();
    // True from a request until its checkpoint or sync (and those asked for
    // while it ran) has ended.
    bool busy() const { return checkpointRunning.load(std::memory_order_acquire); }
    // True from a commit that left the log past its restart pages until the
    // checkpoint that starts it over has ended: a writer that begins no
    // transaction meanwhile lets it start over at once.
    bool restarting() const { return restartRunning.load(std::memory_order_acquire); }
    // Waits until no restart runs: for a writer about to end, whose last
    // statements must not fail on its lock (the loop does nothing then).
    void awaitRestart();
    // Waits until no turn runs or is asked for: for a writer whose last
    // transaction must meet no lock of this thread at all, not even the
    // moment a passive checkpoint holds the write lock to read the log's
    // header again (which a preempted thread stretches past the writer's
    // wait). Only the writer's own commits (and whenSynced) ask for a turn,
    // so none begins until the writer commits again. Not on a loop: a turn
    // may copy the whole log back.
    void awaitIdle();
    Figures figures() const;
    // Calls done once a sync that began after every commit the writer has
    // made so far has ended: on this checkpointer's thread, or at once on
    // the caller's when such a sync has ended already. Commits are counted,
    // so a call costs a lock and a place in a list; one sync answers every
    // caller it covers. Called on the writer's thread. A checkpointer that
    // goes calls those still waiting after its last sync.
    void whenSynced(Synced done);

private:
    static int afterCommit(void* self, sqlite3* db, char const* name, int pages);
    // The writer's busy handler (see the class).
    static int onWriterBusy(void* self, int attempts);
    // A turn after a commit: a checkpoint, or a sync of the log only.
    void ask(bool checkpoint, bool committed, bool restart = false);
    // Calls the waiting callers that a sync covering `covered` commits answers.
    void answer(std::uint64_t covered, bool synced);
    int syncLog();
    void run();

    SQLite::Database& writer;
    int checkpointPages;
    int restartPages;
    // The writer's own checkpoints, sync level and wait for a lock, set back
    // when the checkpointer goes.
    int writerCheckpointPages;
    int writerSynchronous;
    std::chrono::milliseconds writerBusyTimeout;
    // Since when the writer's current statement waits for a lock (its
    // thread only).
    std::chrono::steady_clock::time_point writerBusySince;
    std::string name;
    SQLite::Database database;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable restarted;
    std::condition_variable idle;
    bool requested = false;
    bool checkpointWanted = false;
    bool restartWanted = false;
    bool stopping = false;
    Figures figuresSoFar;
    // The writer's commits so far, and how many of them the last sync
    // covered.
    std::uint64_t commits = 0;
    std::uint64_t syncedCommits = 0;
    // By the commit each waits for, in the order they asked.
    std::deque<std::pair<std::uint64_t, Synced>> waiting;
    std::atomic<bool> checkpointRunning{false};
    std::atomic<bool> restartRunning{false};
    std::thread thread;
};

// done, handed to whenSynced, runs on the loop (a service's answers leave
// from its own thread), not on the checkpointer's. A loop that stops first
// does not drop it: it then runs on the stopping thread, or where whenSynced
// calls it once the loop has stopped (the checkpointer's last sync, when the
// stopped service destroys it), so that no change is left without its
// answer. It must therefore touch nothing the service's core owns. Without
// a loop it runs where whenSynced calls it.
WalCheckpointer::Synced onLoopWhenSynced(std::shared_ptr<ServiceAsioHandler> const& loop, WalCheckpointer::Synced done);

}  // namespace OstrelIot
