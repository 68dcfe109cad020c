#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace OstrelIot::CertificateHandling::Util {

template <class T>
using SaveDeleteUniquePtr = std::unique_ptr<T, std::function<void(T*)>>;

// Owns an OpenSSL object or a C file and releases it exactly once; a null
// object is never handed to the release function.
template <class T>
SaveDeleteUniquePtr<T> createSaveDeleteUniquePtr(T* object, std::function<void(T*)> release) {
    return SaveDeleteUniquePtr<T>(object, [release = std::move(release)](T* owned) {
        if (owned != nullptr) release(owned);
    });
}

// The file opened for binary reading, or null when it cannot be opened.
SaveDeleteUniquePtr<std::FILE> createSaveDeleteFilePtr(std::filesystem::path const& path);

}  // namespace OstrelIot::CertificateHandling::Util
