#pragma once

#include <filesystem>
#include <string>

namespace OstrelIot::Util {

// The path's text as UTF-8 (on Linux its bytes as they are), up to the first
// zero byte.
std::string pathToUtf8String(std::filesystem::path const& path);

}  // namespace OstrelIot::Util
