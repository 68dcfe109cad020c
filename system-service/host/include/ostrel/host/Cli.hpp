#pragma once

#include "ostrel/core/OstrelIotDirectory.hpp"
#include "ostrel/host/ICommandLineArgumentProvider.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace OstrelIot::SystemService {

using FolderLocations = std::unordered_map<OstrelIotDirectory, std::filesystem::path>;

// The process's command line: help and the three folder overrides.
class Cli {
public:
    Cli(std::string const& appDescription, std::string const& appName,
        std::unique_ptr<ICommandLineArgumentProvider> argumentProvider);

    // Parses the arguments. Nothing means start; a value is the code the
    // process ends with at once: 0 after the help was printed (nothing may
    // start then, the upload port needs no password), CLI11's code for a
    // rejected command line, whose message it has printed already.
    std::optional<int> checkOptions();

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
