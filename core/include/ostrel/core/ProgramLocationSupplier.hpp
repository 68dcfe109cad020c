#pragma once

#include <filesystem>

namespace OstrelIot {

class ProgramLocationSupplier {
public:
    // The folder of the running executable.
    static std::filesystem::path getProgramLocation();
};

}  // namespace OstrelIot
