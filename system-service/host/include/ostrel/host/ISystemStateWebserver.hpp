#pragma once

#include "ostrel/web/ServerSettings.hpp"

#include <string>

namespace OstrelIot::SystemService {

// One system-state web server (plain HTTP or HTTPS) as the system service
// starts it. `start` returns once the server listens or has failed; it
// logs either outcome, writes the bound port into the shared port store on
// success and never throws. The servers check the system password
// themselves; the host hands them nothing of it. `limits` bound the
// connections and request bodies clients can make it hold.
class ISystemStateWebserver {
public:
    virtual ~ISystemStateWebserver() = default;
    virtual void start(unsigned short port, std::string const& certificateFile, std::string const& keyFile,
                       Web::ServerSettings const& limits) = 0;
};

}  // namespace OstrelIot::SystemService
