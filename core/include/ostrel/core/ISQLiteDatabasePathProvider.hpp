#pragma once

#include <filesystem>
#include <string>

namespace OstrelIot {

class ISQLiteDatabasePathProvider {
public:
    virtual ~ISQLiteDatabasePathProvider() = default;
    // <databases>/<current project>/<name>.db, its folder created; raises
    // NoProjectException when no project is current.
    virtual std::filesystem::path getDatabasePath(std::string const& name) const = 0;
};

}  // namespace OstrelIot
