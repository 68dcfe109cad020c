// The web PLC driver against a runtime that takes every request and answers
// none: how long a write the driver refuses itself (an unknown tag) waits
// for its answer while the link waits on the runtime, and the driver's stop
// (target: about 1 s), several times over.
// Arguments: the number of rounds (default 3).
#include "BrimsetWebDriver.hpp"

#include "ostrel/driver/DriverLogger.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/IecRuntimeTestPeer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using OstrelIot::Testing::IecRuntimeTestPeer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class DefinedDriver : public OstrelIot::DriverBrimsetWeb::BrimsetWebDriver {
public:
    using BrimsetWebDriver::BrimsetWebDriver;
    void define(std::vector<DriverTagDefinition> definitions) { storeTagDefinitions(std::move(definitions)); }
};

}  // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<double> stops;
    std::vector<double> answers;
    for (int round = 0; round < rounds; ++round) {
        IecRuntimeTestPeer peer;
        peer.setApplications({{{"id", "5"}, {"type", "iec"}, {"pluginType", "codesys"}}});
        peer.setVariables("5", {OstrelIot::Testing::iecVariable("12", "Speed", "3.5", "REAL")});
        DefinedDriver driver(std::make_shared<OstrelIot::DriverLogger>("driver-brimset-web"));
        driver.setParameters({{"port", std::to_string(peer.port())}, {"PollInterval", "20"}});
        std::atomic<int> speedReports{0};
        std::atomic<int> refusedReports{0};
        driver.setTagUpdatedListener([&](TagUpdatedMessage message) {
            if (message.tagId == "speed") ++speedReports;
            if (message.tagId == "unknown") ++refusedReports;
        });
        DriverTagDefinition speed;
        speed.id = "speed";
        speed.type = TagType::Numeric;
        speed.ioType = IOType::BiDir;
        speed.parameters = {{"Path", "Speed"}};
        driver.define({speed});
        driver.registerTagDefinitions({"speed"});
        driver.start();
        if (!OstrelIot::Testing::eventually([&] { return speedReports.load() > 0; }, 20s)) {
            fmt::print(stderr, "the runtime's variable never arrived\n");
            return 1;
        }
        peer.setMode(IecRuntimeTestPeer::Mode::NoReply);
        // Writes that wait on the runtime, then refused ones, each timed
        // from its call to its answer.
        for (int i = 0; i < 5; ++i) driver.write("speed", TagValue(1.0 + i), 0);
        for (int i = 0; i < 20; ++i) {
            auto const before = refusedReports.load();
            auto const begin = Clock::now();
            driver.write("unknown", TagValue(1.0), 0);
            if (!OstrelIot::Testing::eventually([&] { return refusedReports.load() > before; }, 20s)) {
                fmt::print(stderr, "a refused write was never answered\n");
                return 1;
            }
            answers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            std::this_thread::sleep_for(20ms);
        }
        auto const begin = Clock::now();
        driver.stop();
        stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    fmt::print("brimset_web_refused_write_answer_with_silent_runtime_max: {:.1f} ms\n",
               *std::max_element(answers.begin(), answers.end()));
    fmt::print("brimset_web_stop_with_silent_runtime_max: {:.0f} ms\n", *std::max_element(stops.begin(), stops.end()));
    return 0;
}
