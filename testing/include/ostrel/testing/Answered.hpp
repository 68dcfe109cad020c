#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace OstrelIot::Testing {

// The answer an operation gives through its callback (on any thread, at
// most once), waited for with a generous limit; none when the callback was
// dropped uncalled or the limit passed. For operations that answer later.
//
//     auto code = answered<UserServerError>([&](auto done) { users.changeUserPassword("a", "b", "c", done); });
template <class T, class Call>
std::optional<T> answered(Call&& call, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    call(std::function<void(T)>([promise](T value) { promise->set_value(std::move(value)); }));
    promise.reset();
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
        return answer.get();
    } catch (std::future_error const&) {
        return std::nullopt;  // dropped without an answer
    }
}

}  // namespace OstrelIot::Testing
