/*
 * Runs posted work in turn on one named thread that serves an io_context. Stopping queues a final
 * step behind the waiting work, then waits for the thread, with or without a limit. Thread and
 * owner share State, so a detached thread can outlive the object.
 */
#include "ostrel/driver/ConnectionThread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

#include <exception>

ConnectionThread::ConnectionThread(std::string const& threadName, std::shared_ptr<IDriverLogger> logger)
    : state(std::make_shared<State>()) {
    state->logger = std::move(logger);
    workGuard.emplace(state->ioContext->get_executor());
    thread = std::thread([state = state, name = threadName.substr(0, 15)] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        // An exception from a handler leaves run(), so it is logged and run() is called again for
        // the work still queued.
        for (;;) {
            try {
                state->ioContext->run();
                break;
            } catch (std::exception const& error) {
                state->logger->error(error.what());
            } catch (...) {
                state->logger->error("unknown exception");
            }
        }
        // Set under the mutex, so stopWithin cannot miss the signal between its test and its wait.
        std::lock_guard lock(state->endMutex);
        state->hasEnded.store(true, std::memory_order_release);
        state->endSignal.notify_all();
    });
}

ConnectionThread::~ConnectionThread() { stop({}); }

void ConnectionThread::post(std::function<void()> work) {
    boost::asio::post(*state->ioContext, [state = state.get(), work = std::move(work)] {
        // Work still queued when a stop begins is dropped here, so `last` does not wait for it.
        if (!state->isStopping.load(std::memory_order_acquire)) work();
    });
}

void ConnectionThread::beginStop(std::function<void()> last) {
    // The exchange lets only the first caller queue the end; a later call's `last` is not run.
    if (!thread.joinable() || state->isStopping.exchange(true, std::memory_order_acq_rel)) return;
    boost::asio::post(*state->ioContext, [state = state.get(), last = std::move(last)] {
        try {
            if (last) last();
        } catch (std::exception const& error) {
            state->logger->error(error.what());
        }
        state->ioContext->stop();
    });
    workGuard.reset();
}

void ConnectionThread::stop(std::function<void()> last) {
    beginStop(std::move(last));
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

bool ConnectionThread::stopWithin(std::chrono::milliseconds limit) {
    beginStop({});
    if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return ended();
    bool endedInTime = false;
    {
        std::unique_lock lock(state->endMutex);
        endedInTime = state->endSignal.wait_for(lock, limit, [this] { return ended(); });
    }
    if (endedInTime) {
        thread.join();
    } else {
        // The lambda's own shared_ptr keeps State alive for the thread left running.
        thread.detach();
    }
    return endedInTime;
}
