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
        : folder_(std::move(folder)), projectLoaded_(projectLoaded) {}
    std::filesystem::path getDatabasePath(std::string const& name) const override {
        if (!projectLoaded_) throw NoProjectException();
        return folder_ / (name + ".db");
    }

private:
    std::filesystem::path folder_;
    bool projectLoaded_;
};

}  // namespace OstrelIot::AlertNotifier::Testing
