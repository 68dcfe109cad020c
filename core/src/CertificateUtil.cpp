/*
 * Opens a file for binary reading and wraps the handle in a pointer whose deleter closes it with
 * std::fclose.
 */
#include "ostrel/core/CertificateUtil.hpp"

namespace OstrelIot::CertificateHandling::Util {

SaveDeleteUniquePtr<std::FILE> createSaveDeleteFilePtr(std::filesystem::path const& path) {
    return createSaveDeleteUniquePtr<std::FILE>(std::fopen(path.c_str(), "rb"),
                                                [](std::FILE* file) { std::fclose(file); });
}

}  // namespace OstrelIot::CertificateHandling::Util
