#pragma once

#include "ostrel/core/IService.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace OstrelIot::SystemService {

// The first live target, in load order, whose service name is exactly the
// given one (bytes and length; case counts). Empty when there is none.
template <typename T>
std::shared_ptr<T> findServiceByName(std::vector<std::weak_ptr<T>> const& targets, std::string const& serviceName) {
    for (auto const& entry : targets) {
        auto target = entry.lock();
        if (!target) {
            continue;
        }
        IService const* service = nullptr;
        if constexpr (std::is_base_of_v<IService, T>) {
            service = target.get();
        } else {
            service = dynamic_cast<IService const*>(target.get());
        }
        if (service != nullptr && service->serviceName() == serviceName) {
            return target;
        }
    }
    return nullptr;
}

}  // namespace OstrelIot::SystemService
