// The edge-data driver's stop while a write waits for a server that went
// silent (its reply would come never; the link's time-out is 8 s): the
// driver's stop, several times over (target: about 1 s each, the pause the
// disconnect gives the server), and meanwhile how long a write the driver
// refuses itself (an unknown tag) waits for its answer.
// Arguments: the number of stops (default 3).
#include "Cp8050Driver.hpp"

#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace Cp8050 = OstrelIot::DriverCp8050;
using OstrelIot::Testing::EdgeDataTestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Tells the bench when the write has reached the link.
class WatchingLogger : public IDriverLogger {
public:
    void info(std::string const& text) override {
        if (text.rfind("started", 0) == 0) started = true;
    }
    void verbose(std::string const& text) override {
        if (text.rfind("Writing", 0) == 0) ++writes;
    }
    void warning(std::string const&) override {}
    void error(std::string const&) override {}
    std::atomic<int> writes{0};
    std::atomic<bool> started{false};
};

DriverTagDefinition outputTag() {
    DriverTagDefinition definition;
    definition.id = "2_1";
    definition.type = TagType::Numeric;
    definition.ioType = IOType::Output;
    definition.parameters = {{"Topic", "setpoint"}, {"Type", "1"}};
    return definition;
}

class DefinedDriver : public Cp8050::Cp8050Driver {
public:
    using Cp8050Driver::Cp8050Driver;
    void define() { storeTagDefinitions({outputTag()}); }
};

bool waitFor(auto condition, std::chrono::seconds limit) {
    auto const end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<double> stops;
    std::vector<double> answers;
    for (int round = 0; round < rounds; ++round) {
        OstrelIot::Testing::TempDirectory folder;
        EdgeDataTestServer server(folder / "edgedata");
        server.declare({{"setpoint", 1, 1, EdgeDataTestServer::WRITEABLE, 0, 0, 0}});
        auto const logger = std::make_shared<WatchingLogger>();
        DefinedDriver driver(logger);
        driver.setParameters({{"SocketPath", server.path().string()}});
        std::atomic<int> refused{0};
        driver.setTagUpdatedListener([&](TagUpdatedMessage message) {
            if (message.tagId == "unknown") ++refused;
        });
        driver.define();
        driver.registerTagDefinitions({"2_1"});
        driver.start();
        // The link comes up on its own thread: a write before it is refused.
        if (!waitFor([&] { return logger->started.load(); }, 10s)) {
            fmt::print(stderr, "the driver never started\n");
            return 1;
        }
        driver.write("2_1", TagValue(1.0), 0);
        if (!server.waitForWrites(1, 10s)) {
            fmt::print(stderr, "the first write never arrived\n");
            return 1;
        }
        server.goSilent();
        driver.write("2_1", TagValue(2.0), 0);
        if (!waitFor([&] { return logger->writes.load() >= 2; }, 10s)) {
            fmt::print(stderr, "the second write never reached the link\n");
            return 1;
        }
        for (int i = 0; i < 10; ++i) {
            auto const before = refused.load();
            auto const asked = Clock::now();
            driver.write("unknown", TagValue(1.0), 0);
            if (!waitFor([&] { return refused.load() > before; }, 20s)) {
                fmt::print(stderr, "a refused write was never answered\n");
                return 1;
            }
            answers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        auto const begin = Clock::now();
        driver.stop();
        stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    fmt::print("cp8050_refused_write_answer_while_a_write_waits_max: {:.1f} ms\n",
               *std::max_element(answers.begin(), answers.end()));
    fmt::print("cp8050_stop_with_silent_server_max: {:.0f} ms\n", *std::max_element(stops.begin(), stops.end()));
    return 0;
}
