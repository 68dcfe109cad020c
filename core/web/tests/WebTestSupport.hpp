#pragma once

#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::Web::Testing {

// An event loop on its own thread, as a service runs its servers.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    boost::asio::io_context& context() { return context_; }
    // Runs the function on the loop's thread and waits for it.
    void runOnLoop(std::function<void()> function);

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

using OstrelIot::Testing::CommandResult;
using OstrelIot::Testing::eventually;
using OstrelIot::Testing::runCommand;
using OstrelIot::Testing::shellQuote;

// curl exits with 52 when the server closed the connection without answering.
inline constexpr int curlEmptyReply = 52;
inline constexpr int curlConnectionReset = 56;

// Runs the websocket test client (testing/web/ws-client.js) and returns its
// events, one JSON object each.
std::vector<nlohmann::json> runWebsocketClient(std::string const& url, std::vector<std::string> const& arguments);

}  // namespace OstrelIot::Web::Testing
