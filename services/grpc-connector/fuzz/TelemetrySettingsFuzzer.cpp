// The telemetry connector's settings under libFuzzer: a settings file as the
// host reads it ("grpc-connector-configuration.json", or a project's
// "serviceParameter"), turned into the configuration map and read by the
// connector as it starts, through to the call deadlines its client sets from
// them.
#include "ApplicationLayer.hpp"
#include "GrpcTelemetryClient.hpp"

#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/core/JsonBody.hpp"

#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

using namespace OstrelIot;
using namespace OstrelIot::gRPCConnector;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static bool const quiet = [] {
        // Every refused setting logs a warning: thousands a second otherwise.
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    ConfigurationMap configuration;
    try {
        std::istringstream in(std::string(reinterpret_cast<char const*>(data), size));
        configuration = ConfigurationHelper::jsonToConfig(parseJsonStream(in));
    } catch (std::exception const&) {
        return 0;
    }
    try {
        ApplicationLayer const application(nullptr, configuration, nullptr, nullptr);
        auto const start = std::chrono::steady_clock::now();
        ApplicationLayer::getNextTriggerDelay(start, start + std::chrono::milliseconds(3),
                                              application.sendUpdateRateMs());
        auto const options = ApplicationLayer::readClientOptions(configuration);
        grpc::ClientContext single;
        GrpcTelemetryClient::setCallDeadLine(single, options.singleMessageTimeout);
        grpc::ClientContext series;
        GrpcTelemetryClient::setCallDeadLine(series, options.seriesMessageTimeout);
    } catch (std::exception const&) {
    }
    return 0;
}
