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
// program's stop, for as long as it hangs.
//
// So the driver thread never waits for a call: call() hands it to the
// library's thread and returns, and its answer comes back to the driver
// thread as a step of its own (through the driver's `post`). A call not
// answered within CALL_LIMIT is given up: its answer is "none", delivered by
// a timer on the driver thread, and what it returns later goes to its
// clean-up (`late`) on the library's thread instead. While a given-up call
// still hangs, every further call is answered "none" at once instead of
// queueing behind it; a call that was given up before it began is never
// made (a write reported as failed must not reach the PLC later).
class RuntimeCalls {
public:
    // Far above what a call and its two hand-overs take on a loaded machine
    // (at a load of 40 on six cores a hand-over took more than 250 ms now
    // and then), and within what a stop may take: the stop waits for at
    // most the call under way and then the library's thread for as long.
    static constexpr std::chrono::milliseconds CALL_LIMIT{1000};

    // A step onto the driver thread, and a timer there.
    using Post = std::function<void(std::function<void()>)>;
    using Timer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

    RuntimeCalls(std::shared_ptr<IBPApiFunctions> functions, std::shared_ptr<IDriverLogger> logger, Post post,
                 Timer timer)
        : functions(std::move(functions)),
          post(std::move(post)),
          timer(std::move(timer)),
          thread(std::make_unique<ConnectionThread>("bpapi", std::move(logger))) {}
    // A call still hanging in the library is left behind: it holds only
    // what it was given, and its answer no longer reaches the driver.
    ~RuntimeCalls() {
        {
            std::lock_guard lock(driverGate->mutex);
            driverGate->open = false;
        }
        thread->stopWithin(CALL_LIMIT);
    }
    RuntimeCalls(RuntimeCalls const&) = delete;
    RuntimeCalls& operator=(RuntimeCalls const&) = delete;

    // On the driver thread: runs `call` with the library on its thread;
    // `answer` gets its result, or none when it was not answered within
    // CALL_LIMIT or a given-up call still hangs, once, as a step on the
    // driver thread. `call` and `late` hold only what they captured by
    // value. A result that comes too late goes to `late` on the library's
    // thread (to close what the call opened).
    template <class Result, class Call>
    void call(Call call, std::function<void(std::optional<Result>)> answer,
              std::function<void(IBPApiFunctions&, Result&)> late = {}) {
        if (hanging->load(std::memory_order_acquire)) {
            post([answer = std::move(answer)] { answer(std::nullopt); });
            return;
        }
        auto const exchange = std::make_shared<Exchange<Result>>();
        exchange->answer = std::move(answer);
        thread->post([functions = functions, hanging = hanging, gate = driverGate, post = post, exchange,
                      call = std::move(call), late = std::move(late)] {
            {
                std::lock_guard lock(exchange->mutex);
                if (exchange->settled) return;
                exchange->begun = true;
            }
            std::optional<Result> result;
            try {
                result = call(*functions);
            } catch (...) {
                // A library call throws nothing; a failed allocation counts
                // as no answer.
            }
            std::lock_guard lock(exchange->mutex);
            if (exchange->settled) {
                // Given up while it ran: the calls that come next run again.
                if (result && late) late(*functions, *result);
                hanging->store(false, std::memory_order_release);
                return;
            }
            exchange->settled = true;
            std::lock_guard open(gate->mutex);
            if (gate->open) {
                post([exchange, result = std::move(result)]() mutable { exchange->answer(std::move(result)); });
            }
        });
        timer(CALL_LIMIT, [hanging = hanging, exchange] {
            {
                std::lock_guard lock(exchange->mutex);
                if (exchange->settled) return;
                exchange->settled = true;
                if (exchange->begun) hanging->store(true, std::memory_order_release);
            }
            exchange->answer(std::nullopt);
        });
    }

    // For the stopping thread once the driver thread has ended (nothing
    // posts its answers any more): runs `call` and waits for it at most
    // CALL_LIMIT; false when it did not run in time.
    template <class Call>
    bool callAndWait(Call call) {
        if (hanging->load(std::memory_order_acquire)) return false;
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        thread->post([functions = functions, done, call = std::move(call)] {
            try {
                call(*functions);
            } catch (...) {
            }
            done->set_value();
        });
        return finished.wait_for(CALL_LIMIT) == std::future_status::ready;
    }

    // A given-up call still runs.
    bool busy() const { return hanging->load(std::memory_order_acquire); }

    // Runs `call` on the library's thread without waiting for it, behind
    // any call that still runs there (closing handles).
    template <class Call>
    void postCall(Call call) {
        thread->post([functions = functions, call = std::move(call)] { call(*functions); });
    }

private:
    template <class Result>
    struct Exchange {
        std::mutex mutex;
        // Answered or given up: whichever comes first settles the call.
        bool settled = false;
        // The library's thread has begun the call.
        bool begun = false;
        std::function<void(std::optional<Result>)> answer;
    };

    // Open while the driver (its loop) is there to take answers.
    struct Gate {
        std::mutex mutex;
        bool open = true;
    };

    std::shared_ptr<IBPApiFunctions> functions;
    std::shared_ptr<Gate> driverGate = std::make_shared<Gate>();
    Post post;
    Timer timer;
    std::shared_ptr<std::atomic<bool>> hanging = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<ConnectionThread> thread;
};

}  // namespace OstrelIot::DriverBrimsetStudio
