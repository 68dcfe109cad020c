#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string_view>

namespace OstrelIot::gRPCConnector {

// An error line that is written once and then stays silent until it is
// armed again: an endpoint that is away for an hour must not fill the log
// with one line per request or retry.
class FirstErrorLog {
public:
    void setLogErrorOnce() { armed = true; }
    void noLogError() { armed = false; }
    bool isArmed() const { return armed; }

    void operator()(std::string_view format, std::string_view argument) {
        if (!armed) return;
        spdlog::error(fmt::runtime(format), argument);
        noLogError();
    }

private:
    bool armed = true;
};

}  // namespace OstrelIot::gRPCConnector
