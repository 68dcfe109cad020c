#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace OstrelIot {

// Base of every broker proxy: implements the broker interface I by passing
// each call on to the loaded services of type T, on the caller's thread.
//
// The target list holds weak references only: the service store owns the
// services, and a destroyed service simply drops out of every dispatch. The
// list is written by Broker::start before any service runs and only read
// afterwards, so the dispatch needs no lock. Nothing here catches: an
// exception of a target reaches the caller and the targets after it are not
// called.
template <typename I, typename T>
class BrokerServiceBase : public I {
public:
    using Target = T;
    using TargetList = std::vector<std::weak_ptr<T>>;

    void setTargets(TargetList newTargets) { targets = std::move(newTargets); }
    TargetList const& getTargets() const { return targets; }

protected:
    // Broadcast: every live target in load order.
    template <typename Operation>
    void callAll(Operation&& operation) const {
        for (auto const& entry : targets) {
            if (auto target = entry.lock()) {
                operation(*target);
            }
        }
    }

    // First answer: only the first target is asked. When the list is empty
    // or that target is gone, the answer is the value-initialised result;
    // a second target is never asked in its place.
    template <typename Operation>
    auto getFirst(Operation&& operation) const {
        using Result = std::invoke_result_t<Operation&, T&>;
        return getFirstOr(Result{}, std::forward<Operation>(operation));
    }

    // First answer with an explicit answer for "no target", for results whose
    // value-initialised form would read as success.
    template <typename Result, typename Operation>
    Result getFirstOr(Result noTarget, Operation&& operation) const {
        if (targets.empty()) {
            return noTarget;
        }
        auto target = targets.front().lock();
        if (!target) {
            return noTarget;
        }
        return operation(*target);
    }

    // Collected: the answers of all live targets, concatenated in load order.
    template <typename Operation>
    auto getAllVector(Operation&& operation) const {
        using Answer = std::invoke_result_t<Operation&, T&>;
        Answer result;
        for (auto const& entry : targets) {
            auto target = entry.lock();
            if (!target) {
                continue;
            }
            Answer answer = operation(*target);
            if (result.empty()) {
                result = std::move(answer);
            } else {
                result.insert(result.end(), std::make_move_iterator(answer.begin()),
                              std::make_move_iterator(answer.end()));
            }
        }
        return result;
    }

    TargetList targets;
};

// The services of a load list that are of type T, as weak references, in the
// list's order. Empty entries are skipped.
template <typename T, typename Service>
std::vector<std::weak_ptr<T>> findServices(std::vector<std::shared_ptr<Service>> const& services) {
    std::vector<std::weak_ptr<T>> found;
    for (auto const& service : services) {
        if constexpr (std::is_same_v<T, Service>) {
            if (service) {
                found.emplace_back(service);
            }
        } else if (auto target = std::dynamic_pointer_cast<T>(service)) {
            found.emplace_back(std::move(target));
        }
    }
    return found;
}

// Gives a proxy its targets from a load list. A proxy that is not a
// BrokerServiceBase<I, T> (one that answers by itself) is left alone.
template <typename I, typename T = I, typename Service>
void createBrokerService(std::vector<std::shared_ptr<Service>> const& services, std::shared_ptr<I> const& proxy) {
    if (auto base = std::dynamic_pointer_cast<BrokerServiceBase<I, T>>(proxy)) {
        base->setTargets(findServices<T>(services));
    }
}

}  // namespace OstrelIot
