#pragma once

#include "ostrel/driver/IDriverLogger.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace OstrelIot::DriverOpcua {

// The thread of one server connection. Every call into the client stack
// blocks until its answer or its deadline (5 s), so the client of a
// connection lives on a thread of its own: a silent or flooding server then
// holds only its own connection, never the driver thread that polls and
// writes the others. (A non-blocking stack on the one driver thread would
// do the same with fewer threads, but every request, the channel renewal
// and the Publish loop would have to become state machines; a thread costs
// only the stack pages it touches, and a driver has few connections.)
class OPCUAConnectionThread {
public:
    OPCUAConnectionThread(std::string const& connectionName, std::shared_ptr<IDriverLogger> logger);
    // Ends the thread as stop() does, with nothing to run last.
    ~OPCUAConnectionThread();
    OPCUAConnectionThread(OPCUAConnectionThread const&) = delete;
    OPCUAConnectionThread& operator=(OPCUAConnectionThread const&) = delete;

    std::shared_ptr<boost::asio::io_context> const& context() const { return ioContext; }
    // Runs the work on the thread, unless the thread is stopping by then.
    // An exception is logged and does not end the thread.
    void post(std::function<void()> work);
    // Work queued before is skipped, `last` runs on the thread, then the
    // thread ends (timers still pending are dropped) and is joined. Waits
    // at most for the stack call running now, which ends by its deadline.
    void stop(std::function<void()> last);
    bool stopping() const { return isStopping.load(std::memory_order_acquire); }

private:
    std::shared_ptr<IDriverLogger> logger;
    std::shared_ptr<boost::asio::io_context> ioContext = std::make_shared<boost::asio::io_context>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
    std::atomic<bool> isStopping{false};
    std::thread thread;
};

}  // namespace OstrelIot::DriverOpcua
