#pragma once

#include <any>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace OstrelIot::Standins {

// What a test attaches to the stand-ins to see the calls they receive and to
// set their answers (ostrel/testing/CallRecorder.hpp). Without one, a
// stand-in keeps nothing of what it is handed, so a value batch or a 10 MB
// text is let go with the call.
class CallObserver {
public:
    virtual ~CallObserver() = default;
    // The arguments come as a std::tuple of their decayed types. Throwing
    // makes the call fail with that exception.
    virtual void received(std::string_view operation, std::any arguments) = 0;
    // The answer set for the operation; empty to answer like an empty service.
    virtual std::any answerFor(std::string_view operation) = 0;
};

// Makes the observer of every stand-in created afterwards; null (the
// default) for none. Only tests set one, before they create stand-ins.
using CallObserverFactory = std::shared_ptr<CallObserver> (*)();
void setCallObserverFactory(CallObserverFactory factory);
std::shared_ptr<CallObserver> newCallObserver();

// The calls side of one stand-in. The observer is fixed at construction, so
// a call without one costs a test of a pointer and copies nothing.
class Calls {
public:
    explicit Calls(std::shared_ptr<CallObserver> observer) : observer(std::move(observer)) {}

    template <typename... Args>
    void call(std::string_view operation, Args&&... args) {
        if (observer) {
            observer->received(operation,
                               std::make_any<std::tuple<std::decay_t<Args>...>>(std::forward<Args>(args)...));
        }
    }

    template <typename Result, typename... Args>
    Result answer(std::string_view operation, Result fallback, Args&&... args) {
        if (!observer) {
            return fallback;
        }
        call(operation, std::forward<Args>(args)...);
        auto answer = observer->answerFor(operation);
        return answer.has_value() ? std::any_cast<Result>(std::move(answer)) : fallback;
    }

    CallObserver* get() const { return observer.get(); }

private:
    std::shared_ptr<CallObserver> const observer;
};

}  // namespace OstrelIot::Standins
