#pragma once

namespace OstrelIot {

// The well-known folders. The command line can move the last three.
enum class OstrelIotDirectory : int {
    Library = 0,
    Share = 1,
    Projects = 2,
    Databases = 3,
    UserData = 4,
};

}  // namespace OstrelIot
