#pragma once

#include "IBPApiFunctions.hpp"

#include "ostrel/driver/ConnectionThread.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace OstrelIot::DriverBrimsetStudio {

// The calls into the PLC runtime library, on a thread of their own. The
// library answers in microseconds while the runtime is well, but it has no
// time limit of its own and nothing interrupts a call: a runtime that hangs
// would hold the driver thread, and with it the driver's writes and the
// program's stop, for as long as it hangs. The driver thread waits for a
// call at most CALL_LIMIT; a call not answered by then is given up (its
// result is dropped, or handed to its clean-up), and while it still runs
// every further call is refused at once instead of queueing behind it.
class RuntimeCalls {
public:
    // Far above what a call and its two hand-overs take on a loaded machine
    // (at a load of 40 on six cores a hand-over took more than 250 ms now
    // and then), and within what a stop may take: the stop waits for at
    // most the call under way and then the library's thread for as long.
    static constexpr std::chrono::milliseconds CALL_LIMIT{1000};

    RuntimeCalls(std::shared_ptr<IBPApiFunctions> functions, std::shared_ptr<IDriverLogger> logger)
        : functions(std::move(functions)), thread(std::make_unique<ConnectionThread>("bpapi", std::move(logger))) {}
    // A call still hanging in the library is left behind: it holds only
    // what it was given.
    ~RuntimeCalls() { thread->stopWithin(CALL_LIMIT); }
    RuntimeCalls(RuntimeCalls const&) = delete;
    RuntimeCalls& operator=(RuntimeCalls const&) = delete;

    // Runs `call` with the library on its thread and waits for its result
    // at most CALL_LIMIT; nothing when it did not answer in time or an
    // earlier call still runs. `call` holds only what it captured by value.
    // A result that comes too late goes to `late` on the library's thread
    // (to close what the call opened).
    template <class Result, class Call>
    std::optional<Result> call(Call call, std::function<void(IBPApiFunctions&, Result&)> late = {}) {
        if (running->exchange(true, std::memory_order_acq_rel)) return std::nullopt;
        auto const exchange = std::make_shared<Exchange<Result>>();
        auto answer = exchange->promise.get_future();
        thread->post(
            [functions = functions, running = running, exchange, call = std::move(call), late = std::move(late)] {
                // Free before the answer: the driver thread may make its next
                // call the moment it has this one's.
                try {
                    auto result = call(*functions);
                    std::lock_guard lock(exchange->mutex);
                    if (exchange->abandoned && late) late(*functions, result);
                    running->store(false, std::memory_order_release);
                    if (!exchange->abandoned) exchange->promise.set_value(std::move(result));
                } catch (...) {
                    std::lock_guard lock(exchange->mutex);
                    running->store(false, std::memory_order_release);
                    if (!exchange->abandoned) exchange->promise.set_exception(std::current_exception());
                }
            });
        if (answer.wait_for(CALL_LIMIT) != std::future_status::ready) {
            std::lock_guard lock(exchange->mutex);
            // Answered between the wait and the lock: the result counts.
            if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                exchange->abandoned = true;
                return std::nullopt;
            }
        }
        return answer.get();
    }

    // A call still runs (one the driver thread gave up on, maybe).
    bool busy() const { return running->load(std::memory_order_acquire); }

    // Runs `call` on the library's thread without waiting for it, behind
    // any call that still runs there (closing handles).
    template <class Call>
    void post(Call call) {
        thread->post([functions = functions, call = std::move(call)] { call(*functions); });
    }

private:
    template <class Result>
    struct Exchange {
        std::mutex mutex;
        std::promise<Result> promise;
        bool abandoned = false;
    };

    std::shared_ptr<IBPApiFunctions> functions;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ConnectionThread> thread;
};

}  // namespace OstrelIot::DriverBrimsetStudio
