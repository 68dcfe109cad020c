#pragma once

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

namespace OstrelIot::DataLogger {

// Copies the write-ahead log of the "data-logger" database into the file on
// a thread and a connection of its own. A checkpoint writes back every page
// the commits changed and then syncs the file: on a large file, with one
// index page per logged element in every commit, that takes far longer than
// the writer may stop for. A passive checkpoint never takes the write lock,
// so the writer goes on meanwhile.
class WalCheckpointer {
public:
    struct Figures {
        std::uint64_t checkpoints = 0;
        std::chrono::steady_clock::duration longest{};
    };

    explicit WalCheckpointer(std::filesystem::path const& file);
    // Lets a running checkpoint finish, then ends the thread.
    ~WalCheckpointer();
    WalCheckpointer(WalCheckpointer const&) = delete;
    WalCheckpointer& operator=(WalCheckpointer const&) = delete;

    // Starts a checkpoint unless one is running.
    void request();
    // True from a request until its checkpoint has ended.
    bool busy() const { return checkpointRunning.load(std::memory_order_acquire); }
    Figures figures() const;

private:
    void run();

    SQLite::Database database;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool requested = false;
    bool stopping = false;
    Figures figuresSoFar;
    std::atomic<bool> checkpointRunning{false};
    std::thread thread;
};

}  // namespace OstrelIot::DataLogger
