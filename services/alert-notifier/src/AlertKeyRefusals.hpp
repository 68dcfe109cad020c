#pragma once

#include "ostrel/core/Alert.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace OstrelIot::AlertNotifier {

// The keys of one operator request that the notifier did not act on, and
// why, for the request's answer. A request may name every alert of a grid:
// only the first few refused keys are kept by name, the others counted, so
// that the answer stays a line however long the request was.
class AlertKeyRefusals {
public:
    // Reasons are the notifier's own constant texts.
    void add(AlertRequest const& key, char const* reason);
    std::size_t count() const { return refused; }

    // Empty when nothing was refused; else "Refused to {change} {refused} of
    // {total} alert(s): Number {}, Instance {}: {reason}; ..." with the
    // first keys by name.
    std::string text(char const* change, std::size_t total) const;

    static constexpr std::size_t NAMED = 4;

private:
    struct Refusal {
        AlertRequest key;
        char const* reason = nullptr;
    };
    std::array<Refusal, NAMED> named{};
    std::size_t refused = 0;
};

}  // namespace OstrelIot::AlertNotifier
