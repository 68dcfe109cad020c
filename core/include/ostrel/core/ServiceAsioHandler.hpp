#pragma once

#include "ostrel/core/ServiceName.hpp"

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot {

// The answer to a query that its asker's stop stopped waiting for: the
// query was not run, or its result is not taken. Raised on the asking
// loop's thread, inside the function that asked.
class QueryEnded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One event loop on one named worker thread: all work of a service runs here,
// one function at a time, so the service's state needs no locks.
//
// A function that throws does not end the loop: the exception is logged as
// "<name>: <what>" and the loop takes the next function. The exception of a
// query (callInContextReturn) goes back to the waiting caller instead.
//
// Once stopped (stop() or destruction; there is no restart) every operation
// returns at once: one-way work is dropped, queries answer a value-initialised
// result. Queries still waiting for their turn when the loop stops get that
// answer too, so no caller is left blocked; and work queued for an asker who
// waits for its answer (callInContextOrElse) is answered by the stop.
//
// A query asked from another loop's thread (one service waiting for
// another) also ends when the asking loop stops, or when its stop ends the
// asking loop's waits (endQueries): the asker then gets QueryEnded at once,
// and a query that had not begun is never run, so a read or a change is
// either done whole and answered or not done at all. Without this a stop
// joins a thread that waits for a busy service, as long as that one is
// busy. The host's own steps on a loop (LifecycleStep) are not ended so.
class ServiceAsioHandler {
public:
    explicit ServiceAsioHandler(ServiceName name);
    ~ServiceAsioHandler();
    ServiceAsioHandler(ServiceAsioHandler const&) = delete;
    ServiceAsioHandler& operator=(ServiceAsioHandler const&) = delete;

    // Stops the loop after the function it is running and joins the worker.
    // Queued work and pending timers are never run.
    void stop();

    ServiceName const& name() const { return serviceName; }
    bool stopped() const { return hasStopped; }
    // True inside a function that this loop runs.
    bool runsInThisThread() const { return ioContext->get_executor().running_in_this_thread(); }

    // Queues the function, also when called from the loop itself (it then runs
    // after the current function has returned).
    void callInContext(std::function<void()> const& fn);
    void callInContext(std::function<void()>&& fn);
    // Queues fn as callInContext does, for work whose asker waits for an
    // answer: when the loop stops before it runs fn, or has stopped
    // already, `unrun` runs instead, once: on the stopping thread once the
    // loop has ended (on the loop's own thread when it stops itself), or at
    // once on the caller's. A stop so answers what it does not run rather
    // than drop it. `unrun` must touch nothing the loop owns (its core may
    // be gone), only the asker's answer.
    void callInContextOrElse(std::function<void()> fn, std::function<void()> unrun);

    // Runs the function on the loop and returns its result or raises its
    // exception. Called from the loop itself it runs inline, because waiting
    // for a function queued behind the caller would never end.
    template <class T>
    T callInContextReturn(std::function<T()> const& fn);

    // Ends the queries this loop's thread waits for in other loops, and
    // refuses its further ones: called by a stop on the stopping thread, so
    // that the function the loop runs ends soon.
    void endQueries();
    // Called on the loop by the last steps of its stop, which may read what
    // they need from other services again. From then on only the stop's own
    // endQueries (its wait for them has passed) ends the loop's waits, not
    // the end asked for while the loop was busy nor the program's stop:
    // those would cut the last steps' reads for nothing.
    void beginLastSteps();
    // endQueries, unless the loop's last steps have begun: decided under the
    // same lock as their begin, so that a loop that reaches them just as the
    // stop gives up waiting for it keeps them whole. True when ended.
    bool endQueriesBeforeLastSteps();
    // endQueries for every loop of the process but those in their last
    // steps: the program stops, and a query that no service will wait for
    // must not hold the loop it was asked of (a copy of every tag for a
    // service that stops next).
    static void endEveryLoopsQueries();

    // While it lives, the queries of the calling thread are not its loop's
    // to end: a service's start or stop that the host runs on a loop (a
    // project switch on the "system" loop), and a stop's wait for the loop
    // it stops. Ended half way, such a step would leave a service running,
    // or its core destroyed while its loop still runs; and it ends nothing
    // sooner, as the loop's stop waits for the step anyway. Each of its
    // waits is bounded by the service it waits for (that service's stop
    // bounds its own last steps).
    class LifecycleStep;
    // A pause of the calling thread that the end of its loop's queries cuts
    // short: false then. Other threads simply sleep.
    static bool pauseAsking(std::chrono::milliseconds length);

    // Runs the function once on the loop after the delay. Cannot be cancelled.
    void callInContextTimer(unsigned long long milliseconds, std::function<void()> fn);

    // Runs the function now on the calling thread, then on the loop once per
    // period (measured from start to start; at once after an overrunning run)
    // for as long as it returns true. A run that throws is logged and the
    // cycle goes on.
    void callInContextCyclic(unsigned long long periodMs, std::function<bool()> fn);

private:
    // A query waiting for the loop; stop() answers it when the loop will not.
    struct PendingCall {
        virtual ~PendingCall() = default;
        virtual void answerEmpty() = 0;
        virtual void fail(std::exception_ptr failure) = 0;
        // Set by whoever answers first: the loop running the query, its
        // stop(), or the asking loop's endQueries().
        std::atomic<bool> claimed{false};
        // The asked loop's name, for the asker's failure.
        std::string const* target = nullptr;
    };
    template <class T>
    struct PendingCallOf final : PendingCall {
        std::promise<T> promise;
        void answerEmpty() override { promise.set_value(T{}); }
        void fail(std::exception_ptr failure) override { promise.set_exception(std::move(failure)); }
    };
    // The queries a loop's thread waits for in other loops. Shared with the
    // thread, which reaches it through a thread-local pointer.
    struct Asking {
        explicit Asking(std::string name) : name(std::move(name)) {}
        std::string const name;
        std::mutex mutex;
        std::condition_variable ended;
        bool refused = false;
        bool lastSteps = false;
        std::vector<PendingCall*> waiting;
    };
    // Refuses the loop's further queries and fails those it waits for;
    // with the loop's asking lock held.
    static void end(Asking& asking);
    // Enlists a query of this thread's loop, if the thread is another
    // loop's; false when that loop's queries are ended. The target is named
    // in the failure.
    static bool enlistAsking(PendingCall* call, std::string const& target);
    static void delistAsking(PendingCall* call);
    [[noreturn]] static void raiseEnded(std::string const& target);
    // The waits of the loop whose thread this is; null on every other thread.
    static thread_local Asking* threadAsking;

    void start();
    auto neverBlocking() const {
        return boost::asio::require(ioContext->get_executor(), boost::asio::execution::blocking.never);
    }
    bool enlist(PendingCall* call);
    void delist(PendingCall* call);
    void answerPendingCalls();
    // The work queued by callInContextOrElse that the loop has not taken:
    // its `unrun`, by the number it was queued with. Shared with the queued
    // functions, which the loop may run while the handler goes.
    struct Unrun {
        std::mutex mutex;
        bool closed = false;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::function<void()>> waiting;
    };
    void answerUnrun();
    bool runCyclic(std::function<bool()>& fn);

    ServiceName serviceName;
    std::thread thread;

public:
    // Sockets, servers and timers of the same service are bound to this loop,
    // so that their completions run on the service's thread too.
    std::shared_ptr<boost::asio::io_context> const ioContext;

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
    std::atomic<bool> hasStopped{false};
    std::thread::id workerId;
    std::once_flag stopOnce;
    std::mutex joinMutex;
    std::mutex pendingMutex;
    std::vector<PendingCall*> pending;
    std::shared_ptr<Asking> asking;
    std::shared_ptr<Unrun> unrun = std::make_shared<Unrun>();
};

class ServiceAsioHandler::LifecycleStep {
public:
    LifecycleStep();
    ~LifecycleStep();
    LifecycleStep(LifecycleStep const&) = delete;
    LifecycleStep& operator=(LifecycleStep const&) = delete;

private:
    Asking* hidden;
};

inline void ServiceAsioHandler::callInContext(std::function<void()> const& fn) {
    if (!hasStopped) neverBlocking().execute(fn);
}

inline void ServiceAsioHandler::callInContext(std::function<void()>&& fn) {
    if (!hasStopped) neverBlocking().execute(std::move(fn));
}

template <class T>
T ServiceAsioHandler::callInContextReturn(std::function<T()> const& fn) {
    if (hasStopped) return T{};
    if (runsInThisThread()) return fn();

    auto call = std::make_shared<PendingCallOf<T>>();
    auto answer = call->promise.get_future();
    if (!enlistAsking(call.get(), serviceName.value)) raiseEnded(serviceName.value);
    struct Delist {
        ServiceAsioHandler* handler;
        PendingCall* call;
        bool enlisted = false;
        ~Delist() {
            if (enlisted) handler->delist(call);
            delistAsking(call);
        }
    } delist{this, call.get()};
    if (!enlist(call.get())) return T{};
    delist.enlisted = true;

    // The function is not copied: this caller waits until the loop has run it,
    // and a query that stop() or the asker's end answered instead is never run.
    neverBlocking().execute([call, fn = &fn] {
        if (call->claimed.exchange(true)) return;
        try {
            call->promise.set_value((*fn)());
        } catch (...) {
            call->promise.set_exception(std::current_exception());
        }
    });
    return answer.get();
}

}  // namespace OstrelIot
