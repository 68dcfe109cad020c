/*
 * Runs a node OPC UA server as a child process for tests and learns its port from the line it
 * prints. The constructor blocks until that line arrives, or throws with the server's log as part
 * of the message; startForSuite turns such a throw into a null pointer and a failure text. After
 * stop has ended the process, the object goes on holding the port.
 */
#include "ostrel/testing/OpcUaTestServer.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>

namespace OstrelIot::Testing {

OpcUaTestServer::OpcUaTestServer(std::vector<std::string> const& arguments) {
    auto const testing = sourceDirectory() / "testing";
    std::vector<std::string> command{"node", (testing / "opcua-server" / "server.js").string(), "--pki",
                                     pkiFolder().string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process = std::make_unique<ChildProcess>(command, testing, folder.path() / "server.log");
    // Certificates are made on the first start, and node-opcua loads slowly
    // when several servers start beside a build: allow for a loaded machine.
    auto const line = process->waitForLine("listening ", std::chrono::seconds(180));
    if (!line) {
        std::string log;
        try {
            log = readTextFile(folder.path() / "server.log");
        } catch (...) {
        }
        throw std::runtime_error(
            "the OPC UA test server did not start (scripts/setup.sh installs node-opcua into "
            "testing/): " +
            log);
    }
    // The port is the text after the first space: "listening 4840" gives "4840", used as text in
    // the URL and as a number for the hold in stop.
    auto const port = line->substr(line->find(' ') + 1);
    endpointUrl = "opc.tcp://127.0.0.1:" + port;
    boundPort = static_cast<std::uint16_t>(std::stoul(port));
}

std::unique_ptr<OpcUaTestServer> OpcUaTestServer::startForSuite(std::string& failure,
                                                                std::vector<std::string> const& arguments) {
    failure.clear();
    try {
        return std::make_unique<OpcUaTestServer>(arguments);
    } catch (std::exception const& error) {
        failure = error.what();
    }
    return nullptr;
}

void OpcUaTestServer::stop() {
    process->signal(SIGTERM);
    if (!process->wait(std::chrono::seconds(10))) {
        process->signal(SIGKILL);
        process->wait(std::chrono::seconds(10));
    }
    // Taken only after the waits, so that the server has had its chance to close its own listener
    // first.
    portHold = std::make_unique<PortHold>(boundPort);
}

}  // namespace OstrelIot::Testing
