#pragma once

#include "ostrel/script-engine/SystemCallValue.hpp"

namespace OstrelIot::Scripter::SystemCalls {

// The elementary mathematical functions; missing or non-number arguments
// answer 0.
class MathSystemCalls {
public:
    static SystemCallValue sqrt(SystemCallValues& values);
    static SystemCallValue ln(SystemCallValues& values);
    static SystemCallValue log(SystemCallValues& values);
    static SystemCallValue exp(SystemCallValues& values);
    static SystemCallValue pow(SystemCallValues& values);
    static SystemCallValue abs(SystemCallValues& values);
    static SystemCallValue sin(SystemCallValues& values);
    static SystemCallValue cos(SystemCallValues& values);
    static SystemCallValue tan(SystemCallValues& values);
    static SystemCallValue arcsin(SystemCallValues& values);
    static SystemCallValue arccos(SystemCallValues& values);
    static SystemCallValue arctan(SystemCallValues& values);
    static SystemCallValue arctan2(SystemCallValues& values);
    static SystemCallValue sinh(SystemCallValues& values);
    static SystemCallValue cosh(SystemCallValues& values);
    static SystemCallValue tanh(SystemCallValues& values);
};

class MiscSystemCalls {
public:
    // A whole number from 0 to range - 1, from a generator seeded anew from
    // the platform's random device on every call.
    static SystemCallValue random(SystemCallValues& values);
};

}  // namespace OstrelIot::Scripter::SystemCalls
