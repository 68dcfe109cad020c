#include "ostrel/driver/ConnectionThread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <exception>

ConnectionThread::ConnectionThread(std::string const& threadName, std::shared_ptr<IDriverLogger> logger)
    : logger(std::move(logger)), workGuard(ioContext->get_executor()) {
    thread = std::thread([this, name = threadName.substr(0, 15)] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        for (;;) {
            try {
                ioContext->run();
                break;
            } catch (std::exception const& error) {
                this->logger->error(error.what());
            } catch (...) {
                this->logger->error("unknown exception");
            }
        }
        hasEnded.store(true, std::memory_order_release);
    });
}

ConnectionThread::~ConnectionThread() { stop({}); }

void ConnectionThread::post(std::function<void()> work) {
    boost::asio::post(*ioContext, [this, work = std::move(work)] {
        if (!stopping()) work();
    });
}

void ConnectionThread::beginStop(std::function<void()> last) {
    if (!thread.joinable() || isStopping.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::post(*ioContext, [this, last = std::move(last)] {
        try {
            if (last) last();
        } catch (std::exception const& error) {
            logger->error(error.what());
        }
        ioContext->stop();
    });
    workGuard.reset();
}

void ConnectionThread::stop(std::function<void()> last) {
    beginStop(std::move(last));
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}
