#pragma once

#include "AnswerText.hpp"

#include "ostrel/web/Response.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace OstrelIot::TessalWebserver {

// An exported file waiting for its download is kept on disk, not in memory:
// exports of up to 64 MiB each, held for their download and then written
// to clients that may read slowly or never, held the process's memory for
// as long. Its text is written here piece by piece as it is made (on a
// worker, never on the loop), into a file without a name in the server's
// exports folder: it is gone with its last descriptor, the download
// written, the file dropped or the process ended, and never outlives it.
// The download reads it in pieces as the client takes them (Web::FileBody).
// The file is counted as it grows: a piece that would take it past its cap
// is refused, so that an export found too large has taken no more than
// the cap of the disk and a write buffer of the memory.
class ExportFile {
public:
    // A write that would leave less than FREE_SPACE_RESERVE free on the
    // folder's disk, or that failed.
    struct NoRoom : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Bytes written at once; checked for room on the disk before each write.
    static constexpr std::size_t WRITE_BYTES = 1024 * 1024;

    // Where the operator servers keep their exported files: beside the
    // databases, on the disk the device keeps its data on.
    static std::filesystem::path defaultFolder();

    // Opens the file in the folder, made when missing; raises NoRoom when
    // it cannot.
    explicit ExportFile(std::filesystem::path folder = defaultFolder(), std::size_t cap = MAX_EXPORT_BYTES);
    ExportFile(ExportFile const&) = delete;
    ExportFile& operator=(ExportFile const&) = delete;

    // Raises AnswerTooLarge when the piece would take the file past its
    // cap, NoRoom when the disk has no room for it or a write fails; the
    // export is then dropped.
    ExportFile& operator+=(std::string_view piece);
    ExportFile& operator+=(char c) { return *this += std::string_view(&c, 1); }
    // Bytes given so far, written or not yet.
    std::size_t size() const { return written + pending.size(); }

    // The whole file, to be read from its start; called once, last.
    std::shared_ptr<Web::FileBody> finish();

private:
    void flush();

    std::filesystem::path const folder;
    std::size_t const cap;
    int fd = -1;
    std::shared_ptr<Web::FileBody> owner;
    std::string pending;
    std::size_t written = 0;
};

}  // namespace OstrelIot::TessalWebserver
