#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <mutex>
#include <thread>

namespace OstrelIot::SystemService {

class SystemService;

// Turns SIGINT and SIGTERM into a call of SystemService::stop on a thread of
// its own ("system-signals"): stop locks and logs, which a signal handler
// must not do.
//
// A signal that arrives before the system service has started is kept and
// delivered once it has, so a stop request during start-up is never lost:
// the process starts its services, stops them again and ends normally.
// Only the first signal is delivered; later ones are used up.
//
// The program holds the two signals back from its first instruction
// (holdStopSignals) and only this watcher's thread takes them: a signal
// that comes before the watcher exists, or after it is gone, waits instead
// of ending the process by the signals' default action.
class StopSignalWatcher {
public:
    // Blocks SIGINT and SIGTERM in the calling thread, and so in every
    // thread it starts later. Called before any thread exists.
    static void holdStopSignals();

    StopSignalWatcher();
    ~StopSignalWatcher();
    StopSignalWatcher(StopSignalWatcher const&) = delete;
    StopSignalWatcher& operator=(StopSignalWatcher const&) = delete;

    // The service to stop; nullptr before it exists and before it is
    // destroyed.
    void setTarget(SystemService* target);

private:
    void waitForSignal();
    void deliver();

    boost::asio::io_context context;
    boost::asio::signal_set signals;
    boost::asio::steady_timer retry;
    std::mutex mutex;
    SystemService* target = nullptr;
    bool requested = false;
    bool delivered = false;
    std::thread thread;
};

}  // namespace OstrelIot::SystemService
