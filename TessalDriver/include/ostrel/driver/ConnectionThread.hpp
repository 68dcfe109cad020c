#pragma once

#include "ostrel/driver/IDriverLogger.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The thread of one device connection of a driver. A protocol library that
// blocks until its answer or its deadline (the OPC UA stack, libmodbus)
// runs a connection's calls here: a silent, slow or flooding device then
// holds only its own connection, never the driver thread that polls and
// writes the others. (A non-blocking client on the one driver thread would
// do the same with fewer threads, but every request and every exchange of
// the protocol would have to become a state machine; a thread costs only
// the stack pages it touches, and a driver has few connections.)
class ConnectionThread {
public:
    // threadName: at most 15 characters are kept (the platform's limit).
    ConnectionThread(std::string const& threadName, std::shared_ptr<IDriverLogger> logger);
    // Ends the thread as stop() does, with nothing to run last.
    ~ConnectionThread();
    ConnectionThread(ConnectionThread const&) = delete;
    ConnectionThread& operator=(ConnectionThread const&) = delete;

    std::shared_ptr<boost::asio::io_context> const& context() const { return state->ioContext; }
    // Runs the work on the thread, unless the thread is stopping by then.
    // An exception is logged and does not end the thread.
    void post(std::function<void()> work);
    // Work queued before is skipped, `last` runs on the thread, then the
    // thread ends (timers still pending are dropped) and is joined. Waits
    // at most for the library call running now, which ends by its deadline
    // (or at once, when the driver has interrupted it).
    void stop(std::function<void()> last);
    // stop() for a library that has no deadline of its own and cannot be
    // interrupted: waits at most `limit` for the call running now; a thread
    // still in it then is left to end by itself once the call returns. It
    // holds nothing of this object, so the object may go; work posted to
    // it must likewise hold what it uses. true when the thread had ended.
    bool stopWithin(std::chrono::milliseconds limit);
    // stop() without the wait: work queued from now on is skipped, `last`
    // runs on the thread, and the thread ends by itself. stop() joins it
    // later; a second beginStop or stop runs no second `last`.
    void beginStop(std::function<void()> last);
    bool stopping() const { return state->isStopping.load(std::memory_order_acquire); }
    // The thread has ended (after a beginStop): stop() returns at once.
    bool ended() const { return state->hasEnded.load(std::memory_order_acquire); }

private:
    // What the thread uses, shared with it, so that a thread left behind by
    // stopWithin outlives this object safely.
    struct State {
        std::shared_ptr<IDriverLogger> logger;
        std::shared_ptr<boost::asio::io_context> ioContext = std::make_shared<boost::asio::io_context>();
        std::atomic<bool> isStopping{false};
        std::atomic<bool> hasEnded{false};
        std::mutex endMutex;
        std::condition_variable endSignal;
    };

    std::shared_ptr<State> state;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
    std::thread thread;
};
