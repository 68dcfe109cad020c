#include "WebTestSupport.hpp"

#include "ostrel/testing/TempDirectory.hpp"

#include <boost/asio/post.hpp>

#include <future>
#include <sstream>

namespace OstrelIot::Web::Testing {

EventLoop::EventLoop() : guard(ioContext.get_executor()), thread([this] { ioContext.run(); }) {}

EventLoop::~EventLoop() {
    guard.reset();
    ioContext.stop();
    thread.join();
}

void EventLoop::runOnLoop(std::function<void()> function) {
    std::promise<void> done;
    boost::asio::post(ioContext, [&] {
        function();
        done.set_value();
    });
    done.get_future().get();
}

std::vector<nlohmann::json> runWebsocketClient(std::string const& url, std::vector<std::string> const& arguments) {
    auto script = OstrelIot::Testing::sourceDirectory() / "testing" / "web" / "ws-client.js";
    std::string command = "node " + shellQuote(script.string()) + " " + shellQuote(url);
    for (auto const& argument : arguments) command += " " + shellQuote(argument);
    auto result = runCommand(command + " 2>&1");
    std::vector<nlohmann::json> events;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) event = {{"event", "output"}, {"text", line}};
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace OstrelIot::Web::Testing
