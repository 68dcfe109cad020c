#pragma once

#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/LogText.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace OstrelIot {

// What a project file that the program reads whole may take. A parsed file's
// tree takes several times its bytes, all at once, at every start: its tree
// is bounded too (MAX_JSON_FILE_TREE_BYTES, readJsonWithin).
struct ProjectFileBounds {
    // The tag, logger, alert, user and record-table files the host hands the
    // services: a plant of 10,000 tags writes about 6 MiB of "Tags.json" or
    // "TagsRuntime.json".
    static constexpr std::uintmax_t MAX_DEFINITION_FILE_BYTES = 32 * 1024 * 1024;
    // The device's configuration files ("global-configuration.json",
    // "<service>-configuration.json"): a project's reconfiguration of a
    // service is written into both its "configuration.json" and the device's
    // file, so the device's take what the project's may.
    static constexpr std::uintmax_t MAX_CONFIGURATION_FILE_BYTES = MAX_DEFINITION_FILE_BYTES;
    // The visualisation's picture list ("RorEdur"/"config.json") and its
    // project information ("RorEdur"/"config.js", which names the pictures
    // too): some 40 bytes a picture, the example's 250 bytes in all.
    static constexpr std::uintmax_t MAX_PICTURE_LIST_BYTES = 1024 * 1024;
    // Small settings files of a few keys (the project's "Config.json"), the
    // list of projects ("projects.json": one name of at most 255 bytes per
    // project ever selected, kept within this by its writer) and the files
    // the program ships beside it: the example's are below 100 bytes.
    static constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;
    // A certificate or key file in PEM or DER form: a chain of a few
    // certificates takes some 10 KiB.
    static constexpr std::uintmax_t MAX_CERTIFICATE_FILE_BYTES = 1024 * 1024;
};

// A file past the bound it is read with: refused by readJsonWithin, and by
// the writers below before they touch it.
struct FileTooLarge : std::length_error {
    using std::length_error::length_error;
};

// Refuses a file from outside (a project's, a device's) of more than
// maxBytes with FileTooLarge (a std::length_error), naming it, its size and the bound, before
// a byte of it is read. A file whose size cannot be told (none there) is left
// to the reader's own error.
inline void requireFileWithin(std::filesystem::path const& path, std::uintmax_t maxBytes) {
    std::error_code sizeUnknown;
    auto const bytes = std::filesystem::file_size(path, sizeUnknown);
    if (!sizeUnknown && bytes > maxBytes) {
        throw FileTooLarge(quotedForLog(path.filename().string()) + " takes " + std::to_string(bytes) +
                           " bytes, at most " + std::to_string(maxBytes));
    }
}

// IFileHandling::readJson within maxBytes (requireFileWithin). A file
// within them whose tree would pass MAX_JSON_FILE_TREE_BYTES (a file of
// many small values) is refused as well, with FileTooLarge naming it, once
// its reader has built that much of it and let it go again.
nlohmann::json readJsonWithin(IFileHandling const& files, std::filesystem::path const& path, std::uintmax_t maxBytes);

// readJsonWithin for a file that is a list read one element at a time
// (IFileHandling::readJsonElements): the list's tree never stands whole, and
// only each element's is bounded by MAX_JSON_FILE_TREE_BYTES. A runtime file
// of tens of thousands of definitions takes some five times its bytes as a
// tree: read whole, it would pass that bound within its bytes.
nlohmann::json readJsonElementsWithin(IFileHandling const& files, std::filesystem::path const& path,
                                      std::uintmax_t maxBytes, std::function<void(nlohmann::json&&)> const& element);

// IFileHandling::readString within maxBytes (requireFileWithin).
inline std::string readStringWithin(IFileHandling const& files, std::filesystem::path const& path,
                                    std::uintmax_t maxBytes) {
    requireFileWithin(path, maxBytes);
    return files.readString(path);
}

// The writers' side of readJsonWithin and readJsonElementsWithin, for a file
// the program writes and reads back through them (a runtime file of
// definitions, a driver's connections): a file written past its read
// bounds would be refused at the next start, and with it every change saved
// since. So the change that would make it so is refused here instead, with
// FileTooLarge naming the file and the bound it would pass, and the file is
// left as it was. The bound of bytes is the one the file is read with, given
// by its writer; its tree (read whole) or each element's (`read`) is counted
// as its reader counts it, against MAX_JSON_FILE_TREE_BYTES, and so is its
// nesting.
//
// IFileHandling::writeJson's text (indented by 4, a final line feed), or
// FileTooLarge: for a change of several files, each measured before any is
// written (then written with IFileHandling::writeString).
std::string jsonTextWithin(nlohmann::json const& json, std::filesystem::path const& path, std::uintmax_t maxBytes,
                           JsonRead read = JsonRead::Whole);
// IFileHandling::writeJson's text (indented by 4, a final line feed).
void writeJsonWithin(IFileHandling const& files, nlohmann::json const& json, std::filesystem::path const& path,
                     std::uintmax_t maxBytes, JsonRead read = JsonRead::Whole);
// IFileHandling::writeStreamed, counted as the pieces come: the first piece
// past the bound of bytes ends the write; the tree is counted on the text
// written, before it replaces the file.
void writeStreamedWithin(IFileHandling const& files,
                         std::function<void(std::function<void(std::string_view)> const&)> const& produce,
                         std::filesystem::path const& path, std::uintmax_t maxBytes, JsonRead read = JsonRead::Whole);

// writeStreamedWithin of a list read back one element at a time: the text
// IFileHandling::writeJson would write for the whole list (indented by 4, a
// final line feed), made one element at a time, so that neither the list's
// tree nor its whole text stands in memory. `next` hands over the elements
// in their order and nothing at the end; a list without elements is written
// as `empty`.
void writeJsonListWithin(IFileHandling const& files, std::function<std::optional<nlohmann::json>()> const& next,
                         std::filesystem::path const& path, std::uintmax_t maxBytes, std::string_view empty = "[]\n");

}  // namespace OstrelIot
