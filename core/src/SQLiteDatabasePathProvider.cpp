/*
 * Builds the path of a database file inside the current project's own folder and creates that
 * folder first. The project is asked for at each call, so the path follows the project current at
 * that moment.
 */
#include "ostrel/core/SQLiteDatabasePathProvider.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/NoProjectException.hpp"

#include <fmt/format.h>

namespace OstrelIot {

SQLiteDatabasePathProvider::SQLiteDatabasePathProvider(std::unique_ptr<IProjectHelper> projectHelper,
                                                       std::unique_ptr<IDirectoryHelper> directoryHelper)
    : projectHelper(std::move(projectHelper)), directoryHelper(std::move(directoryHelper)) {}

std::filesystem::path SQLiteDatabasePathProvider::getDatabasePath(std::string const& name) const {
    auto const project = projectHelper->getCurrentProjectName();
    // Appending an empty name would give the databases folder itself, outside any project's.
    if (project.empty()) throw NoProjectException();
    auto const folder = directoryHelper->getFolderLocation(OstrelIotDirectory::Databases) / project;
    // The database's folder outlasts a power loss with the first commits
    // into it.
    createFoldersSynced(folder);
    return folder / fmt::format("{}.db", name);
}

}  // namespace OstrelIot
