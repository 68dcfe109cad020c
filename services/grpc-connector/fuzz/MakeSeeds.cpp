// Writes the telemetry connector's default settings, as the host writes them
// into its settings file, as a seed of the telemetry-settings fuzz target;
// run by the build.
#include "ostrel/core/ConfigurationHelper.hpp"
#include "ostrel/grpc-connector/Service.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: telemetry-settings-fuzz-seeds <folder>\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    std::filesystem::create_directories(folder);
    auto const defaults = OstrelIot::gRPCConnector::Service::create()->defaultConfig();
    std::ofstream out(folder / "grpc-connector-configuration.json");
    out << OstrelIot::ConfigurationHelper::configToJson(defaults).dump(4);
    if (!out) {
        std::cerr << "cannot write the seeds into " << folder << "\n";
        return 1;
    }
    return 0;
}
