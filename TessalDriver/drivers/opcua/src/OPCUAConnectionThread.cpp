/*
 * Runs one asio event loop on a named thread, through which all posted work passes in order.
 * Stopping sets a flag that turns work still queued into no-ops, then queues one last job that
 * also ends the loop.
 */
#include "OPCUAConnectionThread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <exception>

namespace OstrelIot::DriverOpcua {

OPCUAConnectionThread::OPCUAConnectionThread(std::string const& connectionName, std::shared_ptr<IDriverLogger> logger)
    : logger(std::move(logger)), workGuard(ioContext->get_executor()) {
    // Thread names hold 15 characters: "ua-" and the connection's start.
    auto const threadName = ("ua-" + connectionName).substr(0, 15);
    thread = std::thread([this, threadName] {
        ::pthread_setname_np(::pthread_self(), threadName.c_str());
        // An exception leaves run() early, but the loop is not stopped by it, so the next pass
        // goes on with the work still queued. A normal return ends the thread.
        for (;;) {
            try {
                ioContext->run();
                return;
            } catch (std::exception const& error) {
                this->logger->error(error.what());
            } catch (...) {
                this->logger->error("unknown exception");
            }
        }
    });
}

OPCUAConnectionThread::~OPCUAConnectionThread() { stop({}); }

void OPCUAConnectionThread::post(std::function<void()> work) {
    boost::asio::post(*ioContext, [this, work = std::move(work)] {
        if (!stopping()) work();
    });
}

void OPCUAConnectionThread::stop(std::function<void()> last) {
    if (!thread.joinable()) return;
    isStopping.store(true, std::memory_order_release);
    // Posted directly, since post() would skip it now that the flag is set.
    boost::asio::post(*ioContext, [this, last = std::move(last)] {
        try {
            if (last) last();
        } catch (std::exception const& error) {
            logger->error(error.what());
        }
        ioContext->stop();
    });
    workGuard.reset();
    if (thread.get_id() != std::this_thread::get_id()) thread.join();
}

}  // namespace OstrelIot::DriverOpcua
