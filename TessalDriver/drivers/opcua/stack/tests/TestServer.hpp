#pragma once

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <memory>
#include <string>

namespace OstrelIot::OpcUa::Testing {

// The node-opcua test server of testing/opcua-server/server.js on
// 127.0.0.1, a free port, and its certificates in a folder of its own.
class TestServer {
public:
    TestServer();
    std::string const& url() const { return url_; }
    // SIGKILL, SIGSTOP, SIGCONT...
    void signal(int signalNumber) { process_->signal(signalNumber); }
    void stop();

private:
    OstrelIot::Testing::TempDirectory folder_;
    std::unique_ptr<OstrelIot::Testing::ChildProcess> process_;
    std::string url_;
};

}  // namespace OstrelIot::OpcUa::Testing
