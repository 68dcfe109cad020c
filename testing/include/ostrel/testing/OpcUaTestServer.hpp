#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <memory>
#include <string>

namespace OstrelIot::Testing {

// The node-opcua test server of testing/opcua-server/server.js on
// 127.0.0.1, a free port, and its certificates in a folder of its own. Its
// variables live in the namespace "urn:ostrel:test" (see server.js); users
// are anonymous and "operator"/"secret".
class OpcUaTestServer {
public:
    OpcUaTestServer();
    std::string const& url() const { return url_; }
    // SIGKILL, SIGSTOP, SIGCONT...
    void signal(int signalNumber) { process_->signal(signalNumber); }
    void stop();

private:
    TempDirectory folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string url_;
};

}  // namespace OstrelIot::Testing
