/*
 * Maps a database name to a filesystem path, behind an interface, with a project helper and a
 * directory helper handed over at construction.
 */
#pragma once

#include "ostrel/core/IDirectoryHelper.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"

#include <memory>

namespace OstrelIot {

class SQLiteDatabasePathProvider final : public ISQLiteDatabasePathProvider {
public:
    SQLiteDatabasePathProvider(std::unique_ptr<IProjectHelper> projectHelper,
                               std::unique_ptr<IDirectoryHelper> directoryHelper);
    std::filesystem::path getDatabasePath(std::string const& name) const override;

private:
    // Both helpers are owned solely by this object and destroyed with it, so the provider cannot
    // be copied.
    std::unique_ptr<IProjectHelper> projectHelper;
    std::unique_ptr<IDirectoryHelper> directoryHelper;
};

}  // namespace OstrelIot
