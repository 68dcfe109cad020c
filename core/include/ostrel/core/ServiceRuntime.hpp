#pragma once

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace OstrelIot {

// What a service replaces at every start and drops at every stop: its event
// loop and its core object. The host starts and stops a service while broker
// calls arrive on other threads, so both are swapped under one lock, and a
// caller works with shares taken under that lock. The core object itself is
// touched only by functions that run on the loop: it is destroyed after the
// loop's thread has ended, so a function that still reaches the loop finds it
// alive, and one that comes later is dropped by the stopped loop.
//
//     void Service::start(ConfigurationMap const& configuration) {
//         auto handler = std::make_shared<ServiceAsioHandler>(ServiceName{serviceName()});
//         runtime_.start(handler, std::make_unique<Core>(configuration, broker, handler));
//     }
//     std::vector<Tag> Service::readAll() const {
//         return runtime_.query<std::vector<Tag>>([](Core& core) { return core.readAll(); });
//     }
template <class Core>
class ServiceRuntime {
public:
    ServiceRuntime() = default;
    ServiceRuntime(ServiceRuntime const&) = delete;
    ServiceRuntime& operator=(ServiceRuntime const&) = delete;
    ~ServiceRuntime() { stop(); }

    // Installs a running loop and the core object built for it. A null core
    // (it could not be built) leaves the service stopped and stops the loop.
    // Anything installed before is stopped first.
    void start(std::shared_ptr<ServiceAsioHandler> handler, std::unique_ptr<Core> core) {
        stop();
        if (!core) {
            if (handler) handler->stop();
            return;
        }
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        core_ = std::move(core);
    }

    // Stops the loop (joining its thread) and then destroys the core object.
    // Must not be called on the service's own thread.
    void stop() {
        std::shared_ptr<ServiceAsioHandler> handler;
        std::unique_ptr<Core> core;
        {
            std::lock_guard lock(mutex_);
            handler = std::move(handler_);
            core = std::move(core_);
        }
        if (handler) handler->stop();
        core.reset();
    }

    bool started() const {
        std::lock_guard lock(mutex_);
        return core_ != nullptr;
    }

    // The loop of the running service, or null.
    std::shared_ptr<ServiceAsioHandler> handler() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }

    // Runs fn(core) on the loop and returns its result (or raises its
    // exception); a value-initialised T when the service is not running.
    template <class T, class Fn>
    T query(Fn&& fn) const {
        auto [handler, core] = running();
        if (!core) return T{};
        return handler->template callInContextReturn<T>([&fn, core = core]() -> T { return fn(*core); });
    }

    // Queues fn(core) on the loop; dropped when the service is not running.
    template <class Fn>
    void post(Fn&& fn) const {
        auto [handler, core] = running();
        if (!core) return;
        handler->callInContext([fn = std::forward<Fn>(fn), core = core]() mutable { fn(*core); });
    }

private:
    std::pair<std::shared_ptr<ServiceAsioHandler>, Core*> running() const {
        std::lock_guard lock(mutex_);
        return {handler_, core_.get()};
    }

    mutable std::mutex mutex_;
    std::shared_ptr<ServiceAsioHandler> handler_;
    std::unique_ptr<Core> core_;
};

}  // namespace OstrelIot
