#pragma once

#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string_view>

namespace OstrelIot::gRPCConnector {

// An error line that is written once and then stays silent until it is
// armed again: an endpoint that is away for an hour must not fill the log
// with one line per request or retry. Its lines count against the repeat
// limiter the rest of the program uses.
class FirstErrorLog {
public:
    void setLogErrorOnce() { armed = true; }
    void noLogError() { armed = false; }
    bool isArmed() const { return armed; }

    // The format is a text of the code: it names the line's cause for the
    // repeat limiter, which holds an endpoint that fails every other
    // request (and so arms the line again each time) to its budget.
    void operator()(std::string_view format, std::string_view argument) {
        if (!armed) return;
        noLogError();
        auto const more = repeats.admit(format);
        if (!more) return;
        spdlog::error("{}{}", fmt::format(fmt::runtime(format), argument), *more);
    }

private:
    bool armed = true;
    LogRepeatLimiter repeats;
};

}  // namespace OstrelIot::gRPCConnector
