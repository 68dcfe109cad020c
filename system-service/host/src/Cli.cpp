#include "ostrel/host/Cli.hpp"

#include <algorithm>

namespace OstrelIot::SystemService {

Cli::Cli(std::string const& appDescription, std::string const& appName,
         std::unique_ptr<ICommandLineArgumentProvider> argumentProvider)
    : app(appDescription, appName), argumentProvider(std::move(argumentProvider)) {
    app.set_help_flag("-h,--help", "Print this help message and exit");
    addOptions();
}

void Cli::addOptions() {
    app.set_help_all_flag("--help-all", "Expand all help");
    auto* group = app.add_option_group("data folder", "override default data locations");
    auto addFolder = [this, group](std::string const& name, OstrelIotDirectory folder, std::string const& description) {
        group->add_option_function<std::string>(
            name, [this, folder](std::string const& text) { parseFolderLocation(text, folder); }, description);
    };
    addFolder("-u,--user-data", OstrelIotDirectory::UserData, "root of all user data");
    addFolder("-d,--data-bases", OstrelIotDirectory::Databases, "root of user databases");
    addFolder("-p,--projects", OstrelIotDirectory::Projects, "root of project data");
}

// No check here: the folder helper makes the path absolute and ignores an
// empty one, and a folder that does not exist yet is created when used.
void Cli::parseFolderLocation(std::string const& text, OstrelIotDirectory folder) {
    folderLocations[folder] = std::filesystem::path(text);
}

std::optional<int> Cli::checkOptions() {
    auto arguments = argumentProvider->getArguments();
    if (!arguments.empty()) {
        arguments.erase(arguments.begin());
    }
    // CLI11 takes the vector form back to front.
    std::reverse(arguments.begin(), arguments.end());
    try {
        app.parse(arguments);
    } catch (CLI::ParseError const& error) {
        // The help flags end the parse this way too, with code 0.
        return app.exit(error);
    }
    return std::nullopt;
}

}  // namespace OstrelIot::SystemService
