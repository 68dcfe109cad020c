#pragma once

#include "ostrel/core/OstrelIotDirectory.hpp"
#include "ostrel/host/ICommandLineArgumentProvider.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace OstrelIot::SystemService {

using FolderLocations = std::unordered_map<OstrelIotDirectory, std::filesystem::path>;

// The process's command line: help and the three folder overrides.
class Cli {
public:
    Cli(std::string const& appDescription, std::string const& appName,
        std::unique_ptr<ICommandLineArgumentProvider> argumentProvider);

    // Parses the arguments. 0 means go on (also after the help was printed);
    // any other value is the exit code of a rejected command line, whose
    // message CLI11 has printed already.
    int checkOptions();

    // The folders given on the command line, for DirectoryHelper::setFolderLocations.
    FolderLocations const& getFolderLocations() const { return folderLocations; }

private:
    void addOptions();
    void parseFolderLocation(std::string const& text, OstrelIotDirectory folder);

    FolderLocations folderLocations;
    CLI::App app;
    std::unique_ptr<ICommandLineArgumentProvider> argumentProvider;
};

}  // namespace OstrelIot::SystemService
