#include "ostrel/core/JsonFileWithin.hpp"

#include "ostrel/core/JsonBody.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace OstrelIot {

namespace {

// Names the file as its reader's refusal would (no folder: the clients of
// the tag editor are shown it).
[[noreturn]] void refuse(std::filesystem::path const& path, std::string const& size) {
    throw FileTooLarge(fmt::format("{} would take {}: the most it is read with at a start",
                                   quotedForLog(path.filename().string()), size));
}

}  // namespace

nlohmann::json readJsonWithin(IFileHandling const& files, std::filesystem::path const& path, std::uintmax_t maxBytes) {
    requireFileWithin(path, maxBytes);
    try {
        return files.readJson(path);
    } catch (JsonTreeTooLarge const&) {
        std::error_code sizeUnknown;
        auto const bytes = std::filesystem::file_size(path, sizeUnknown);
        throw FileTooLarge(
            fmt::format("{} of {} bytes would take more than {} bytes of memory once read, the most "
                        "a file may take",
                        quotedForLog(path.filename().string()), sizeUnknown ? 0 : bytes, MAX_JSON_FILE_TREE_BYTES));
    }
}

std::string jsonTextWithin(nlohmann::json const& json, std::filesystem::path const& path, std::uintmax_t maxBytes) {
    auto text = json.dump(4);
    text += '\n';
    if (text.size() > maxBytes) refuse(path, fmt::format("{} bytes, at most {}", text.size(), maxBytes));
    return text;
}

void writeJsonWithin(IFileHandling const& files, nlohmann::json const& json, std::filesystem::path const& path,
                     std::uintmax_t maxBytes) {
    files.writeString(jsonTextWithin(json, path, maxBytes), path);
}

void writeStreamedWithin(IFileHandling const& files,
                         std::function<void(std::function<void(std::string_view)> const&)> const& produce,
                         std::filesystem::path const& path, std::uintmax_t maxBytes) {
    files.writeStreamed(
        [&produce, &path, maxBytes](std::function<void(std::string_view)> const& write) {
            std::uintmax_t written = 0;
            produce([&](std::string_view piece) {
                written += piece.size();
                if (written > maxBytes) refuse(path, fmt::format("more than {} bytes", maxBytes));
                write(piece);
            });
        },
        path);
}

void writeSecondOrPutBack(IFileHandling const& files, std::filesystem::path const& path,
                          std::optional<std::string> const& before, std::function<void()> const& writeSecond,
                          std::string_view service) {
    try {
        writeSecond();
    } catch (std::exception const&) {
        try {
            if (before) {
                files.writeString(*before, path);
            } else {
                files.deleteFile(path);
            }
        } catch (std::exception const& error) {
            spdlog::error("{}: Couldn't put back {} after the rest of its change failed: {}; it keeps the change",
                          service, path.string(), error.what());
        }
        throw;
    }
}

}  // namespace OstrelIot
