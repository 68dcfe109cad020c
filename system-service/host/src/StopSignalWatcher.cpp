#include "ostrel/host/StopSignalWatcher.hpp"

#include "ostrel/host/SystemService.hpp"

#include <pthread.h>

#include <chrono>
#include <csignal>

namespace OstrelIot::SystemService {

namespace {
// How often a kept stop request looks whether the service has started.
constexpr std::chrono::milliseconds RETRY_PERIOD{20};

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void StopSignalWatcher::holdStopSignals() {
    auto const set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher() : signals(context, SIGINT, SIGTERM), retry(context) {
    waitForSignal();
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "system-signals");
        // The handler is in place: a signal held back since the start is
        // taken now, on this thread, and so is every later one.
        auto const set = stopSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        context.run();
    });
}

StopSignalWatcher::~StopSignalWatcher() {
    context.stop();
    thread.join();
}

void StopSignalWatcher::setTarget(SystemService* newTarget) {
    std::lock_guard lock(mutex);
    target = newTarget;
}

void StopSignalWatcher::waitForSignal() {
    signals.async_wait([this](boost::system::error_code const& error, int) {
        if (error) {
            return;
        }
        {
            std::lock_guard lock(mutex);
            requested = true;
        }
        deliver();
        waitForSignal();
    });
}

void StopSignalWatcher::deliver() {
    {
        std::lock_guard lock(mutex);
        if (!requested || delivered) {
            return;
        }
        if (target != nullptr && target->started()) {
            target->stop();
            delivered = true;
            return;
        }
    }
    retry.expires_after(RETRY_PERIOD);
    retry.async_wait([this](boost::system::error_code const& error) {
        if (!error) {
            deliver();
        }
    });
}

}  // namespace OstrelIot::SystemService
