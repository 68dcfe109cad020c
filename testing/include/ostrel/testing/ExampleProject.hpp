#pragma once

#include "ostrel/testing/TempDirectory.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace OstrelIot::Testing {

// The bundled example project, read straight from the source tree.
inline std::filesystem::path exampleProjectFolder() {
    return sourceDirectory() / "examples" / "projects" / "ExamplePlant";
}

inline nlohmann::json readExampleJson(std::string const& relativePath) {
    return nlohmann::json::parse(readTextFile(exampleProjectFolder() / relativePath));
}

}  // namespace OstrelIot::Testing
