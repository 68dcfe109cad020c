#include "ostrel/testing/OpcUaTestServer.hpp"

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace OstrelIot::Testing {

OpcUaTestServer::OpcUaTestServer() {
    auto const testing = sourceDirectory() / "testing";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", (testing / "opcua-server" / "server.js").string(), "--pki",
                                 (folder_.path() / "pki").string()},
        testing, folder_.path() / "server.log");
    // Certificates are made on the first start: allow for a slow machine.
    auto const line = process_->waitForLine("listening ", std::chrono::seconds(60));
    if (!line) {
        std::string log;
        try {
            log = readTextFile(folder_.path() / "server.log");
        } catch (...) {
        }
        throw std::runtime_error("the OPC UA test server did not start (scripts/setup.sh installs node-opcua into "
                                 "testing/): " + log);
    }
    url_ = "opc.tcp://127.0.0.1:" + line->substr(line->find(' ') + 1);
}

void OpcUaTestServer::stop() {
    process_->signal(SIGTERM);
    if (!process_->wait(std::chrono::seconds(10))) {
        process_->signal(SIGKILL);
        process_->wait(std::chrono::seconds(10));
    }
}

}  // namespace OstrelIot::Testing
