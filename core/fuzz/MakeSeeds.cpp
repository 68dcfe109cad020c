// Writes seeds of the project-files fuzz target from the example project,
// behind the byte that picks the file: each file with its lists cut to their
// first two elements (small inputs keep the fuzzer fast), and the runtime
// forms of the tags and loggers, which the example does not have; run by the
// build.
#include "ProjectFiles.hpp"

#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/TagDefinitionConverter.hpp"
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"
#include "ostrel/core/TessalWebTagDefinitionConverter.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>

using namespace OstrelIot;
using namespace OstrelIot::Fuzzing;

namespace {

// The file with every list, however deep, cut to its first two elements.
nlohmann::json cut(nlohmann::json json) {
    if (json.is_array() && json.size() > 2) json.erase(json.begin() + 2, json.end());
    for (auto& element : json) {
        if (element.is_structured()) element = cut(element);
    }
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: project-files-fuzz-seeds <folder> <example project folder>\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    std::filesystem::path const project = argv[2];
    std::filesystem::create_directories(folder);
    try {
        auto const tags = nlohmann::json::parse(std::ifstream(project / "Tags.json"));
        auto runtimeTags = nlohmann::json::array();
        for (auto const& element : tags.at("Tags")) {
            runtimeTags.push_back(TagDefinitionConverter::toJson(TessalWebTagDefinitionConverter::fromJson(element)));
        }
        auto const loggers = nlohmann::json::parse(std::ifstream(project / "DataLoggerConfig.json"));
        auto runtimeLoggers = nlohmann::json::array();
        for (auto const& element : loggers.at("dataLoggers")) {
            runtimeLoggers.push_back(
                LoggerDefinitionConverter::toJson(TessalWebLoggerDefinitionConverter::fromJson(element)));
        }
        std::ofstream(folder / "TagsRuntime.json") << static_cast<char>('0' + TAGS_RUNTIME) << cut(runtimeTags).dump(1);
        std::ofstream(folder / "DataLoggerConfigRuntime.json")
            << static_cast<char>('0' + LOGGERS_RUNTIME) << cut(runtimeLoggers).dump(1);
        for (auto const& [file, name] :
             {std::pair{TAGS, "Tags.json"}, std::pair{MESSAGES, "Messages.json"},
              std::pair{LANGUAGES, "LanguageConfig.json"}, std::pair{LOGGERS, "DataLoggerConfig.json"},
              std::pair{USERS, "UserManagementConfig.json"}, std::pair{RECORD_TABLES, "DataManagementConfig.json"},
              std::pair{RECORD_VIEWS, "DataViewConfig.json"}, std::pair{SCRIPT_TASKS, "scripter/configuration.json"}}) {
            auto const json = nlohmann::json::parse(std::ifstream(project / name));
            std::ofstream(folder / ("small-" + std::filesystem::path(name).filename().string()))
                << static_cast<char>('0' + file) << cut(json).dump();
        }
    } catch (std::exception const& error) {
        std::cerr << "cannot write the runtime seeds: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
