/*
 * Returns a path's native text, ended at its first zero byte if any.
 */
#include "ostrel/core/Util.hpp"

#include <cstring>

namespace OstrelIot::Util {

std::string pathToUtf8String(std::filesystem::path const& path) {
    auto const& native = path.native();
    return native.substr(0, std::strlen(native.c_str()));
}

}  // namespace OstrelIot::Util
