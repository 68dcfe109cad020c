/*
 * Answers two GET routes about the installation: the library list, read from thirdParty.json in
 * the share folder, and the build, commit and version, taken from constants. Both are registered
 * without the token check, so they answer without a login.
 */
#include "ostrel/system-state/SystemInfoHandling.hpp"

#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/VersionInfo.hpp"
#include "ostrel/system-state/Routes.hpp"
#include "ostrel/system-state/SourceRevision.hpp"

#include <spdlog/spdlog.h>

namespace OstrelIot::SystemService {

SystemInfoHandling::SystemInfoHandling(std::unique_ptr<IDirectoryHelper> directoryHelper,
                                       std::unique_ptr<IFileHandling> fileHandling)
    : directoryHelper(std::move(directoryHelper)), fileHandling(std::move(fileHandling)) {}

void SystemInfoHandling::registerHandlers(Web::Router& router) {
    // Both handlers capture this, so the object must outlive the router's use of them.
    router.add("^/api/systemInfo/libraryInfo/?$", "GET",
               answering("^/api/systemInfo/libraryInfo/?$", [this](auto const&) { return onGetLibraryInfo(); }));
    router.add("^/api/version/?$", "GET",
               answering("^/api/version/?$", [this](auto const&) { return onGetVersion(); }));
}

Reply SystemInfoHandling::onGetLibraryInfo() {
    auto const file = directoryHelper->getFolderLocation(OstrelIotDirectory::Share) / "thirdParty.json";
    // An absent file is told apart from one that exists but can't be read or parsed: the first
    // gives 404, the second 500.
    if (!fileHandling->exists(file)) return Reply::empty(404);
    // Caught here and not left to the wrapper, so that the log names the file.
    try {
        // Read for every request, by anyone: the file ships with the program,
        // and one grown past its bound costs an error, not a parse of it.
        return Reply::json(readJsonWithin(*fileHandling, file, ProjectFileBounds::MAX_SETTINGS_FILE_BYTES));
    } catch (std::exception const& error) {
        spdlog::error("system: Couldn't read {}: {}", file.string(), error.what());
        return Reply::empty(500);
    }
}

Reply SystemInfoHandling::onGetVersion() {
    return Reply::json({{"build", SOURCE_BUILD}, {"commit", SOURCE_REVISION}, {"version", VersionInfo::VERSION}});
}

}  // namespace OstrelIot::SystemService
