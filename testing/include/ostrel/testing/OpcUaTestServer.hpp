#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/PortHold.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

// The node-opcua test server of testing/opcua-server/server.js on
// 127.0.0.1, on a port the system picks as the server binds it, and its
// certificates in a folder of its own. Its
// variables live in the namespace "urn:ostrel:test" (see server.js); users
// are anonymous and "operator"/"secret".
class OpcUaTestServer {
public:
    // More options of server.js ("--changing", "--port"...).
    // Raises std::runtime_error with the server's output when it does not
    // start.
    explicit OpcUaTestServer(std::vector<std::string> const& arguments = {});
    // A server shared by a test suite (started in SetUpTestSuite): null when
    // it did not start, with the reason in `failure`, which each test then
    // names in an ASSERT of its SetUp instead of reaching through the null.
    static std::unique_ptr<OpcUaTestServer> startForSuite(std::string& failure,
                                                          std::vector<std::string> const& arguments = {});
    std::string const& url() const { return endpointUrl; }
    std::uint16_t port() const { return boundPort; }
    // The server's certificate store: "server/own/certs/certificate.pem" is
    // its own certificate.
    std::filesystem::path pkiFolder() const { return folder.path() / "pki"; }
    // SIGKILL, SIGSTOP, SIGCONT...
    void signal(int signalNumber) { process->signal(signalNumber); }
    pid_t pid() const { return process->pid(); }
    // The next line of its output that starts with prefix.
    std::optional<std::string> waitForLine(std::string const& prefix, std::chrono::milliseconds timeout) {
        return process->waitForLine(prefix, timeout);
    }
    // Ends the server (a server ended by a signal too) and keeps its port
    // until this object is destroyed: a server started meanwhile with
    // "--port" and that port comes back where this one was, and nobody
    // else can take the port in between.
    void stop();

private:
    TempDirectory folder;
    std::unique_ptr<ChildProcess> process;
    std::string endpointUrl;
    std::uint16_t boundPort = 0;
    std::unique_ptr<PortHold> portHold;
};

}  // namespace OstrelIot::Testing
