#include "ostrel/core/ServiceAsioHandler.hpp"

#include "ostrel/core/LogText.hpp"

#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace OstrelIot {

namespace {

// Linux keeps at most 15 characters of a thread name; a longer name would be
// refused as a whole.
void nameThisThread(std::string const& name) {
    if (name.empty()) return;
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void logFailure(std::string const& name, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (QueryEnded const& e) {
        // The loop is stopping: the function that asked ends here, as meant.
        spdlog::info("{}: {}", name, cutForLog(e.what()));
    } catch (std::exception const& e) {
        // The text may hold what a client sent.
        spdlog::error("{}: {}", name, cutForLog(e.what()));
    } catch (...) {
        spdlog::error("{}: unknown exception", name);
    }
}

// Asio lets an exception of a handler leave run(); run() may simply be called
// again afterwards. Catching here rather than around every queued function
// costs nothing per function. Only copies owned by the thread are used, so a
// handler destroyed by one of its own functions does not pull the loop's
// state away under it.
void runLoop(std::shared_ptr<boost::asio::io_context> const& io, std::string const& name) {
    for (;;) {
        try {
            io->run();
            return;
        } catch (...) {
            logFailure(name, std::current_exception());
        }
    }
}

// The waits of every loop that exists, for the program's stop.
std::mutex everyLoopMutex;
std::vector<std::weak_ptr<void>> everyLoop;

// A delay beyond a century is taken as a century: a larger count (such as
// a -1 passed as "never") would overflow the clock and fire at once.
std::chrono::milliseconds boundedDelay(unsigned long long milliseconds) {
    constexpr unsigned long long century = 100ULL * 365 * 24 * 3600 * 1000;
    return std::chrono::milliseconds(std::min(milliseconds, century));
}

}  // namespace

ServiceAsioHandler::ServiceAsioHandler(ServiceName name)
    : serviceName(std::move(name)),
      ioContext(std::make_shared<boost::asio::io_context>()),
      asking(std::make_shared<Asking>(serviceName.value)) {
    {
        std::lock_guard lock(everyLoopMutex);
        std::erase_if(everyLoop, [](auto const& entry) { return entry.expired(); });
        everyLoop.push_back(asking);
    }
    start();
}

ServiceAsioHandler::~ServiceAsioHandler() {
    stop();
    // Only when the last share went inside one of the loop's own functions:
    // the thread cannot join itself, and it holds its own share of the loop.
    if (thread.joinable()) thread.detach();
}

void ServiceAsioHandler::start() {
    workGuard.emplace(ioContext->get_executor());
    std::promise<void> running;
    auto isRunning = running.get_future();
    thread = std::thread([io = ioContext, name = serviceName.value, asking = asking, &running] {
        nameThisThread(name);
        threadAsking = asking.get();
        boost::asio::require(io->get_executor(), boost::asio::execution::blocking.never).execute([&running] {
            running.set_value();
        });
        runLoop(io, name);
    });
    workerId = thread.get_id();
    isRunning.get();
}

void ServiceAsioHandler::stop() {
    std::call_once(stopOnce, [this] {
        {
            // Under the lock of the pending queries, so that a query either
            // sees the stop or is answered by it.
            std::lock_guard lock(pendingMutex);
            hasStopped = true;
        }
        workGuard.reset();
        ioContext->stop();
    });
    // The function the loop runs may wait for another service; the join
    // below would wait as long.
    endQueries();
    if (std::this_thread::get_id() != workerId) {
        std::lock_guard lock(joinMutex);
        if (thread.joinable()) thread.join();
    }
    answerPendingCalls();
    answerUnrun();
}

void ServiceAsioHandler::callInContextOrElse(std::function<void()> fn, std::function<void()> unrunFn) {
    std::uint64_t number = 0;
    bool closed = false;
    {
        std::lock_guard lock(unrun->mutex);
        closed = unrun->closed;
        if (!closed) {
            number = unrun->next++;
            unrun->waiting.emplace(number, std::move(unrunFn));
        }
    }
    if (closed) {
        // Closed: the stop has answered what it found already.
        unrunFn();
        return;
    }
    // Taken off the list before fn runs, so that the stop answers only what
    // the loop never began.
    neverBlocking().execute([state = unrun, number, fn = std::move(fn)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->waiting.erase(number) == 0) return;
        }
        fn();
    });
}

// After the loop has ended (or inside its last function, when it stops
// itself): nothing queued runs any more, and a later callInContextOrElse
// answers at once.
void ServiceAsioHandler::answerUnrun() {
    std::map<std::uint64_t, std::function<void()>> left;
    {
        std::lock_guard lock(unrun->mutex);
        unrun->closed = true;
        left.swap(unrun->waiting);
    }
    // In the order they were queued, as the loop would have run them.
    for (auto& [number, answer] : left) {
        try {
            answer();
        } catch (...) {
            logFailure(serviceName.value, std::current_exception());
        }
    }
}

bool ServiceAsioHandler::enlist(PendingCall* call) {
    std::lock_guard lock(pendingMutex);
    if (hasStopped) return false;
    pending.push_back(call);
    return true;
}

void ServiceAsioHandler::delist(PendingCall* call) {
    std::lock_guard lock(pendingMutex);
    auto found = std::find(pending.begin(), pending.end(), call);
    if (found == pending.end()) return;
    *found = pending.back();
    pending.pop_back();
}

// After the loop has ended no query step runs any more; one that is running
// (stop() called from the loop itself) has claimed its call already.
void ServiceAsioHandler::answerPendingCalls() {
    std::lock_guard lock(pendingMutex);
    for (auto* call : pending) {
        if (!call->claimed.exchange(true)) call->answerEmpty();
    }
    pending.clear();
}

thread_local ServiceAsioHandler::Asking* ServiceAsioHandler::threadAsking = nullptr;

void ServiceAsioHandler::raiseEnded(std::string const& target) {
    throw QueryEnded("the stop ended its wait for " + target);
}

bool ServiceAsioHandler::enlistAsking(PendingCall* call, std::string const& target) {
    auto* own = threadAsking;
    if (own == nullptr) return true;
    std::lock_guard lock(own->mutex);
    if (own->refused) return false;
    call->target = &target;
    own->waiting.push_back(call);
    return true;
}

void ServiceAsioHandler::delistAsking(PendingCall* call) {
    auto* own = threadAsking;
    if (own == nullptr) return;
    std::lock_guard lock(own->mutex);
    std::erase(own->waiting, call);
}

void ServiceAsioHandler::endQueries() {
    std::lock_guard lock(asking->mutex);
    end(*asking);
}

bool ServiceAsioHandler::endQueriesBeforeLastSteps() {
    std::lock_guard lock(asking->mutex);
    if (asking->lastSteps) return false;
    end(*asking);
    return true;
}

void ServiceAsioHandler::endEveryLoopsQueries() {
    std::vector<std::shared_ptr<void>> loops;
    {
        std::lock_guard lock(everyLoopMutex);
        for (auto const& entry : everyLoop) {
            if (auto loop = entry.lock()) loops.push_back(std::move(loop));
        }
    }
    for (auto const& loop : loops) {
        auto& each = *static_cast<Asking*>(loop.get());
        std::lock_guard lock(each.mutex);
        if (!each.lastSteps) end(each);
    }
}

void ServiceAsioHandler::end(Asking& asking) {
    asking.refused = true;
    for (auto* call : asking.waiting) {
        // One that the asked loop runs already is answered by it, soon.
        if (call->claimed.exchange(true)) continue;
        try {
            raiseEnded(*call->target);
        } catch (...) {
            call->fail(std::current_exception());
        }
    }
    asking.waiting.clear();
    asking.ended.notify_all();
}

void ServiceAsioHandler::beginLastSteps() {
    std::lock_guard lock(asking->mutex);
    asking->lastSteps = true;
    // Under the lock: a stop sets the flag before it ends the queries.
    if (hasStopped) return;
    asking->refused = false;
}

ServiceAsioHandler::LifecycleStep::LifecycleStep() : hidden(std::exchange(threadAsking, nullptr)) {}

ServiceAsioHandler::LifecycleStep::~LifecycleStep() { threadAsking = hidden; }

bool ServiceAsioHandler::pauseAsking(std::chrono::milliseconds length) {
    auto* own = threadAsking;
    if (own == nullptr) {
        std::this_thread::sleep_for(length);
        return true;
    }
    std::unique_lock lock(own->mutex);
    return !own->ended.wait_for(lock, length, [own] { return own->refused; });
}

void ServiceAsioHandler::callInContextTimer(unsigned long long milliseconds, std::function<void()> fn) {
    if (hasStopped) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(
        *ioContext, std::chrono::steady_clock::now() + boundedDelay(milliseconds));
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code const&) { fn(); });
}

bool ServiceAsioHandler::runCyclic(std::function<bool()>& fn) {
    try {
        return fn();
    } catch (...) {
        logFailure(serviceName.value, std::current_exception());
        return true;
    }
}

void ServiceAsioHandler::callInContextCyclic(unsigned long long periodMs, std::function<bool()> fn) {
    using namespace std::chrono;
    if (hasStopped) return;
    auto const t0 = steady_clock::now();
    if (!runCyclic(fn)) return;
    auto const t1 = steady_clock::now();
    auto const ranMs = static_cast<unsigned long long>(duration_cast<nanoseconds>(t1 - t0).count() / 1'000'000);
    auto const expiry = ranMs < periodMs ? t1 + boundedDelay(periodMs - ranMs) : t1;
    auto timer = std::make_shared<boost::asio::steady_timer>(*ioContext, expiry);
    timer->async_wait([this, timer, periodMs, fn = std::move(fn)](boost::system::error_code const&) mutable {
        callInContextCyclic(periodMs, std::move(fn));
    });
}

}  // namespace OstrelIot
