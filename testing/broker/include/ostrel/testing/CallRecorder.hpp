#pragma once

// A test that includes it links ostrel-testing-broker: from then on every
// stand-in the test binary creates records its calls.
#include "ostrel/core/IService.hpp"
#include "ostrel/standins/CallObserver.hpp"

#include <any>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace OstrelIot::Standins {

// The calls a stand-in service received, with their arguments, and the
// answers and failures a test has set for it. Any thread may use it.
//
// Only the newest calls are kept, so that a long test with many value
// batches does not grow without bound.
class CallRecorder : public CallObserver {
public:
    static constexpr std::size_t CAPACITY = 200;

    struct Call {
        std::string operation;
        std::any arguments;  // std::tuple of the decayed argument types
    };

    // Records a call; throws the failure set for the operation, if any.
    void received(std::string_view operation, std::any arguments) override {
        std::lock_guard lock(mutex);
        append(operation, std::move(arguments));
        throwFailure(operation);
    }

    std::any answerFor(std::string_view operation) override {
        std::lock_guard lock(mutex);
        auto found = answers.find(std::string(operation));
        return found == answers.end() ? std::any{} : found->second;
    }

    template <typename Result>
    void setAnswer(std::string operation, Result value) {
        std::lock_guard lock(mutex);
        answers[std::move(operation)] = std::move(value);
    }

    // Makes every later call of the operation throw std::runtime_error.
    void setFailure(std::string operation, std::string message) {
        std::lock_guard lock(mutex);
        failures[std::move(operation)] = std::move(message);
    }

    std::vector<std::string> operations() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        names.reserve(calls.size());
        for (auto const& recorded : calls) {
            names.push_back(recorded.operation);
        }
        return names;
    }

    std::size_t count(std::string_view operation) const {
        std::lock_guard lock(mutex);
        std::size_t found = 0;
        for (auto const& recorded : calls) {
            found += recorded.operation == operation ? 1 : 0;
        }
        return found;
    }

    // The arguments of the newest call of the operation; throws when there
    // was none or the types differ.
    template <typename... Args>
    std::tuple<Args...> lastArguments(std::string_view operation) const {
        std::lock_guard lock(mutex);
        for (auto recorded = calls.rbegin(); recorded != calls.rend(); ++recorded) {
            if (recorded->operation == operation) {
                return std::any_cast<std::tuple<Args...>>(recorded->arguments);
            }
        }
        throw std::out_of_range("no call of " + std::string(operation));
    }

    // The arguments of every kept call of the operation, oldest first.
    template <typename... Args>
    std::vector<std::tuple<Args...>> allArguments(std::string_view operation) const {
        std::lock_guard lock(mutex);
        std::vector<std::tuple<Args...>> all;
        for (auto const& recorded : calls) {
            if (recorded.operation == operation) all.push_back(std::any_cast<std::tuple<Args...>>(recorded.arguments));
        }
        return all;
    }

    void clear() {
        std::lock_guard lock(mutex);
        calls.clear();
    }

private:
    void append(std::string_view operation, std::any arguments) {
        if (calls.size() == CAPACITY) {
            calls.pop_front();
        }
        calls.push_back(Call{std::string(operation), std::move(arguments)});
    }

    void throwFailure(std::string_view operation) const {
        auto found = failures.find(std::string(operation));
        if (found != failures.end()) {
            throw std::runtime_error(found->second);
        }
    }

    mutable std::mutex mutex;
    std::deque<Call> calls;
    std::map<std::string, std::any> answers;
    std::map<std::string, std::string> failures;
};

// The call record of a stand-in; throws std::logic_error for another service.
CallRecorder& recorderOf(IService& service);

}  // namespace OstrelIot::Standins
