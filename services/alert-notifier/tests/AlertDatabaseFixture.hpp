/*
 * Gives tests a database path provider that places each database directly in one folder, or throws
 * NoProjectException for every name when built with projectLoaded false.
 */
#pragma once

#include "SQLiteAlertDAO.hpp"

#include "ostrel/core/ISQLiteDatabasePathProvider.hpp"
#include "ostrel/core/NoProjectException.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace OstrelIot::AlertNotifier::Testing {

// The database path of a test: <folder>/<name>.db, or no project at all.
class FolderPathProvider final : public ISQLiteDatabasePathProvider {
public:
    explicit FolderPathProvider(std::filesystem::path folder, bool projectLoaded = true)
        : folder(std::move(folder)), projectLoaded(projectLoaded) {}
    std::filesystem::path getDatabasePath(std::string const& name) const override {
        if (!projectLoaded) throw NoProjectException();
        // The ending is appended as text, so a name keeps its own dots: "a.b" becomes "a.b.db".
        return folder / (name + ".db");
    }

private:
    std::filesystem::path folder;
    bool projectLoaded;
};

}  // namespace OstrelIot::AlertNotifier::Testing
