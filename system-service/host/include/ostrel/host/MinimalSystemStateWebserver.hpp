#pragma once

#include "ostrel/broker/WebserverPortStore.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/host/ISystemStateWebserver.hpp"

#include <memory>
#include <string>

namespace OstrelIot::SystemService {

// Stands in for the system-state web server until that server is part of
// the program: it listens on the "system" loop, reports its port and its
// start like the real one, and answers every request with 503 (no routes).
class MinimalSystemStateWebserver : public ISystemStateWebserver {
public:
    enum class Protocol { Http, Https };

    MinimalSystemStateWebserver(Protocol protocol, std::shared_ptr<WebserverPortStore> portStore,
                                std::shared_ptr<ServiceAsioHandler> systemLoop);
    ~MinimalSystemStateWebserver() override;

    void start(unsigned short port, std::string const& certificateFile, std::string const& keyFile,
               std::string const& passwordHash) override;

    class Listener;

private:
    Protocol protocol;
    std::shared_ptr<WebserverPortStore> portStore;
    std::shared_ptr<ServiceAsioHandler> systemLoop;
    std::shared_ptr<Listener> listener;
};

}  // namespace OstrelIot::SystemService
