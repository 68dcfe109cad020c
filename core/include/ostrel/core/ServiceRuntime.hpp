#pragma once

#include "ostrel/core/NewestWaiting.hpp"
#include "ostrel/core/TagBatchesWaiting.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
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
//         runtime.start(handler, std::make_unique<Core>(configuration, broker, handler));
//     }
//     std::vector<Tag> Service::readAll() const {
//         return runtime.query<std::vector<Tag>>([](Core& core) { return core.readAll(); });
//     }
// The last steps of a core that belongs to its loop's thread (a script
// engine): `onLoop(core)` runs there, and the stop waits for it at most
// `wait` from the moment it began, so that work which never ends cannot
// keep the program from stopping. The wait counts from onLoop's begin, not
// from the stop: on a loaded machine the loop may reach it late, and last
// steps cut before they ever ran would be lost for nothing. The two others
// are called on the stopping thread and must only ask the core's work to
// end: `loopBusy` when onLoop has not begun within `busyWait` (earlier work
// holds the loop), `overdue` when it has not ended within `wait` of its
// begin. At both moments the loop's waits for other services end too
// (ServiceAsioHandler::endQueries), at the first only if onLoop has not
// begun meanwhile: onLoop may ask them again, and only its own overdue ends
// its waits. Until onLoop begins the stop waits for the loop, as its last
// step does anyway. Each may be empty; onLoop must not throw.
template <class Core>
struct ServiceShutdown {
    std::function<void(Core&)> onLoop;
    std::chrono::milliseconds wait{0};
    std::chrono::milliseconds busyWait{0};
    std::function<void(Core&)> loopBusy;
    std::function<void(Core&)> overdue;
};

template <class Core>
class ServiceRuntime {
public:
    ServiceRuntime() = default;
    ServiceRuntime(ServiceRuntime const&) = delete;
    ServiceRuntime& operator=(ServiceRuntime const&) = delete;
    ~ServiceRuntime() { stop(); }

    // Installs a running loop and the core object built for it. A null core
    // (it could not be built) leaves the service stopped and stops the loop;
    // `failure` then says why, for startFailure(). Anything installed before
    // is stopped first.
    void start(std::shared_ptr<ServiceAsioHandler> handler, std::unique_ptr<Core> core, std::string failure = {}) {
        stop();
        if (!core) {
            if (handler) handler->stop();
            std::lock_guard lock(mutex);
            startFailed = std::move(failure);
            return;
        }
        std::lock_guard lock(mutex);
        asioHandler = std::move(handler);
        this->core = std::move(core);
        startFailed.clear();
        ++round;
    }

    // Why the last start left the service stopped, as that start told it;
    // empty after a start that runs it (IService::startFailure).
    std::string startFailure() const {
        std::lock_guard lock(mutex);
        return startFailed;
    }

    // As start, with the core built by build() on the loop's own thread, for
    // a core whose parts belong to the thread that made them; build returns
    // null when the core cannot be built. True when the service runs.
    template <class Build>
    bool startOnLoop(std::shared_ptr<ServiceAsioHandler> handler, Build&& build) {
        stop();
        std::unique_ptr<Core> core;
        try {
            core = handler->template callInContextReturn<std::unique_ptr<Core>>(
                [&build]() -> std::unique_ptr<Core> { return build(); });
        } catch (...) {
            // A start that failed (its wait ended) leaves no loop running.
            handler->stop();
            throw;
        }
        bool const running = core != nullptr;
        start(std::move(handler), std::move(core));
        return running;
    }

    // Stops the loop (joining its thread) and then destroys the core object.
    // Must not be called on the service's own thread.
    void stop() {
        auto [handler, core] = take();
        if (handler) handler->stop();
        core.reset();
    }

    // Stops after the shutdown's last steps, and destroys the core on the
    // loop's thread, after which that loop runs nothing. Calls and events
    // reach the core no more once this has begun. Must not be called on the
    // service's own thread. Whatever fails on the way (a step of the
    // shutdown throws), the loop has ended before the core is destroyed:
    // work queued there holds a plain pointer to it.
    void stop(ServiceShutdown<Core> const& shutdown) {
        auto taken = take();
        auto& handler = taken.first;
        auto& core = taken.second;
        if (!handler) return;
        struct LoopEndsFirst {
            ServiceAsioHandler& handler;
            std::unique_ptr<Core>& core;
            ~LoopEndsFirst() {
                handler.stop();
                // A loop that was stopped under it (the process ending) never
                // ran the step that destroys it there.
                core.reset();
            }
        } loopEndsFirst{*handler, core};
        if (!core || handler->stopped()) return;
        runLastSteps(*handler, *core, shutdown);
        // The stop's own wait, also when a loop asks for it (the host's
        // project switch): ended, it would end nothing sooner, as the loop
        // is joined next anyway, but destroy the core off its thread.
        ServiceAsioHandler::LifecycleStep ownWait;
        // The loop stops inside this function, so nothing queued behind it
        // runs on a destroyed core.
        handler->template callInContextReturn<bool>([&handler, &core] {
            handler->stop();
            core.reset();
            return true;
        });
    }

    bool started() const {
        std::lock_guard lock(mutex);
        return core != nullptr;
    }

    // The loop of the running service, or null.
    std::shared_ptr<ServiceAsioHandler> handler() const {
        std::lock_guard lock(mutex);
        return asioHandler;
    }

    // Runs fn(core) on the loop and returns its result (or raises its
    // exception); a value-initialised T when the service is not running.
    template <class T, class Fn>
    T query(Fn&& fn) const {
        auto [handler, core] = running();
        if (!core) return T{};
        return handler->template callInContextReturn<T>([&fn, core = core]() -> T { return fn(*core); });
    }

    // Queues fn(core) on the loop; dropped when the service is not running,
    // and then false, so that a caller waiting for the work's answer can be
    // told at once. A loop that stops before it runs fn drops it unrun.
    template <class Fn>
    bool post(Fn&& fn) const {
        auto [handler, core] = running();
        if (!core) return false;
        handler->callInContext([fn = std::forward<Fn>(fn), core = core]() mutable { fn(*core); });
        return true;
    }

    // Queues fn(core) on the loop for an asker who waits for its answer:
    // when the service is not running, or its loop stops before it runs fn,
    // `unrun()` runs instead, once (at once on the caller's thread, or on the
    // stopping thread), so that a stop answers the asker rather than drop
    // the work. `unrun` must touch only the asker's answer.
    template <class Fn, class Unrun>
    void post(Fn&& fn, Unrun&& unrun) const {
        auto [handler, core] = running();
        if (!core) {
            std::forward<Unrun>(unrun)();
            return;
        }
        handler->callInContextOrElse([fn = std::forward<Fn>(fn), core = core]() mutable { fn(*core); },
                                     std::forward<Unrun>(unrun));
    }

    // Hands a piece to a holder for the loop (LoopHandOver): `put(round)`
    // merges it and says whether a take must be queued on the loop of that
    // round; then `fn(core)` is queued there, once for all that is put
    // before the loop takes it, and must take what waits. False, with
    // nothing put, when the service is not running.
    template <class Put, class Fn>
    bool handOver(Put&& put, Fn&& fn) const {
        std::shared_ptr<ServiceAsioHandler> handler;
        Core* target = nullptr;
        std::uint64_t started = 0;
        {
            std::lock_guard lock(mutex);
            handler = asioHandler;
            target = core.get();
            started = round;
        }
        if (!target) return false;
        if (std::forward<Put>(put)(started)) {
            handler->callInContext([fn = std::forward<Fn>(fn), target]() mutable { fn(*target); });
        }
        return true;
    }

    // Queues fn(core, value) on the loop where only the newest value counts
    // (NewestWaiting): a value that still waits there is replaced, and the
    // loop takes the newest once, in the place of the first one that waited.
    // `waiting` must outlive the loop (a member declared before this
    // runtime); dropped when the service is not running.
    template <class T, class Fn>
    void postNewest(NewestWaiting<T>& waiting, T value, Fn&& fn) const {
        handOver([&waiting, &value](std::uint64_t started) { return waiting.put(std::move(value), started); },
                 [&waiting, fn = std::forward<Fn>(fn)](Core& target) mutable {
                     if (auto taken = waiting.take()) fn(target, std::move(*taken));
                 });
    }

    // Hands a tag batch to the loop through `waiting` (TagBatchesWaiting):
    // one turn takes all that came before it, `fn(core, batch)` for each, and
    // what a stalled loop lets wait stays within the holder's bound. `waiting`
    // must outlive the loop (a member declared before this runtime); dropped
    // when the service is not running.
    template <class Fn>
    void postBatch(TagBatchesWaiting& waiting, TagUpdateBatch const& batch, Fn&& fn) const {
        handOver([&waiting, &batch](std::uint64_t started) { return waiting.put(batch, started); },
                 [&waiting, fn = std::forward<Fn>(fn)](Core& target) mutable {
                     for (auto const& taken : waiting.take()) fn(target, taken);
                 });
    }

private:
    std::pair<std::shared_ptr<ServiceAsioHandler>, std::unique_ptr<Core>> take() {
        std::lock_guard lock(mutex);
        return {std::move(asioHandler), std::move(core)};
    }

    static void runLastSteps(ServiceAsioHandler& handler, Core& core, ServiceShutdown<Core> const& shutdown) {
        if (!shutdown.onLoop) return;
        using Clock = std::chrono::steady_clock;
        auto begun = std::make_shared<std::promise<Clock::time_point>>();
        auto ended = std::make_shared<std::promise<void>>();
        auto hasBegun = begun->get_future();
        auto hasEnded = ended->get_future();
        // The core outlives the function: it is destroyed by a later
        // function of the same loop.
        handler.callInContext([loop = &handler, target = &core, onLoop = shutdown.onLoop, begun, ended] {
            // The last steps may read what they need from other services
            // again, within their own wait.
            loop->beginLastSteps();
            begun->set_value(Clock::now());
            onLoop(*target);
            ended->set_value();
        });
        // Earlier work that waits for another service (a read of a busy tag
        // cache) would hold the loop for as long as that one is busy. Last
        // steps that begin just now keep their reads.
        if (hasBegun.wait_for(shutdown.busyWait) == std::future_status::timeout &&
            handler.endQueriesBeforeLastSteps() && shutdown.loopBusy) {
            shutdown.loopBusy(core);
        }
        // A loop stopped under it (the process ending) never runs it.
        while (hasBegun.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
            if (handler.stopped()) return;
        }
        if (hasEnded.wait_until(hasBegun.get() + shutdown.wait) == std::future_status::timeout) {
            handler.endQueries();
            if (shutdown.overdue) shutdown.overdue(core);
        }
    }

    std::pair<std::shared_ptr<ServiceAsioHandler>, Core*> running() const {
        std::lock_guard lock(mutex);
        return {asioHandler, core.get()};
    }

    mutable std::mutex mutex;
    std::shared_ptr<ServiceAsioHandler> asioHandler;
    std::unique_ptr<Core> core;
    // Counts the starts: a take of a NewestWaiting queued on a loop that
    // has stopped since is asked for again on the next.
    std::uint64_t round = 0;
    std::string startFailed;
};

}  // namespace OstrelIot
