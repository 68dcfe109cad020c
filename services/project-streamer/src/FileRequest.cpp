/*
 * Splits a byte stream into headers and contents with a two-phase state machine that keeps its
 * place between chunks of any size. onData collects a header, onReceivedCompleteHeader decides
 * whether the content is written or dropped, and finishFile returns to the header phase and
 * reports the project after its last file. Errors meet in fail, which marks the upload as failed
 * but leaves the phase and byte counts alone, so that dropped content is still counted to its end.
 * The connection must call onConnectionEnded to clean up.
 */
#include "FileRequest.hpp"

#include "ostrel/core/DiskReserve.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/SafeName.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace OstrelIot::ProjectStreamer {

namespace fs = std::filesystem;

// Splits at both separators and checks each part before appending it, so "RorEdur\config.js"
// becomes RorEdur/config.js while "a/../b" yields nothing. The last part has no separator after it
// and is taken after the loop.
std::optional<fs::path> uploadedFilePath(std::string_view name) {
    fs::path path;
    std::string part;
    // Every part must be a plain folder or file name: an empty part (a
    // leading separator makes the name absolute, two in a row or one at the
    // end name a folder), "." or ".." could reach outside the transfer folder
    // or name a folder instead of a file.
    auto take = [&] {
        if (!isSafePathComponent(part)) return false;
        path /= part;
        part.clear();
        return true;
    };
    for (char const c : name) {
        if (c == '/' || c == '\\') {
            if (!take()) return std::nullopt;
        } else {
            part.push_back(c);
        }
    }
    if (!take()) return std::nullopt;
    return path;
}

FileRequest::FileRequest(std::shared_ptr<IFileHandling> fileHandling,
                         std::shared_ptr<IDirectoryHandling> directoryHandling,
                         std::shared_ptr<TransferFolder> transferFolder, Callbacks callbacks)
    : fileHandling(std::move(fileHandling)),
      directoryHandling(std::move(directoryHandling)),
      transferFolder(std::move(transferFolder)),
      callbacks(std::move(callbacks)) {}

FileRequest::~FileRequest() = default;

StreamVerdict FileRequest::onData(std::span<std::uint8_t const> bytes) {
    while (!bytes.empty()) {
        if (phase == Phase::Header) {
            auto const count = std::min(FILE_HEADER_SIZE - headerReceived, bytes.size());
            std::copy_n(bytes.begin(), count, header.begin() + static_cast<std::ptrdiff_t>(headerReceived));
            headerReceived += count;
            bytes = bytes.subspan(count);
            if (headerReceived == FILE_HEADER_SIZE) {
                headerReceived = 0;
                if (onReceivedCompleteHeader() == StreamVerdict::Close) return StreamVerdict::Close;
            }
            // The header may have used up the chunk, or an empty file may have put the phase back
            // to Header, so both are checked again before content is read.
            continue;
        }
        // Sizes go up to 2^64 - 1: compared in 64 bits, never narrowed.
        auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, bytes.size()));
        if (writing) {
            fileHandling->writeByteSpanToFilestream(file, bytes.first(count));
            transferFolder->wrote(count);
            // fail clears writing, so the rest of this file is dropped, yet received still grows
            // below and the next header is found at the right byte.
            if (file.fail()) fail("write", fmt::format("Couldn't write {}", quotedForLog(filePath.string())));
        }
        received += count;
        bytes = bytes.subspan(count);
        if (received == size) finishFile();
    }
    return StreamVerdict::Continue;
}

StreamVerdict FileRequest::onReceivedCompleteHeader() {
    if (!inUpload) {
        inUpload = true;
        failed = false;
        filesInUpload = 0;
        foldersInUpload.clear();
        // Whatever an earlier connection left there must not join this project.
        try {
            transferFolder->empty();
        } catch (std::exception const& error) {
            fail("empty transfer folder", fmt::format("Couldn't empty the transfer folder: {}", error.what()));
        }
    }
    auto const nameEnd = std::find(header.begin(), header.begin() + FILE_NAME_FIELD, std::uint8_t{0});
    std::string const name(header.begin(), nameEnd);
    size = 0;
    // Bytes 2C 01 followed by six zeros give 0x2C + (0x01 << 8) = 300. Each byte is widened to 64
    // bits first, since shifting an int by 32 or more is undefined.
    for (std::size_t i = 0; i < 8; ++i) size |= std::uint64_t{header[SIZE_OFFSET + i]} << (8 * i);
    lastFile = header[LAST_FILE_OFFSET] == 1;
    received = 0;
    writing = false;
    phase = Phase::Content;

    // This and the space check run for every header, even one whose content will be dropped, and
    // come before fileAccepted, so a refused file is never acknowledged.
    if (!countEntries(name)) {
        fail("file count", fmt::format("{} would be more than the {} files and folders a project may have",
                                       quotedForLog(name), MAX_UPLOAD_ENTRIES));
        return StreamVerdict::Close;
    }
    // What earlier files of the upload took is gone from the free space already.
    if (!leavesFreeSpaceReserve(transferFolder->freeSpace(), size)) {
        fail("free space", fmt::format("{} bytes of {} would leave less than {} MiB free on the disk", size,
                                       quotedForLog(name), FREE_SPACE_RESERVE / (1024 * 1024)));
        return StreamVerdict::Close;
    }
    callbacks.fileAccepted();

    // An empty name names no file: its content is read and dropped.
    if (!failed && !name.empty()) {
        if (auto const relative = uploadedFilePath(name)) {
            filePath = transferFolder->path() / *relative;
            try {
                directoryHandling->createDir(filePath.parent_path());
                // trunc makes a name sent twice in one upload end up with the later content.
                file = fileHandling->openFileStream(filePath, std::ios::out | std::ios::binary | std::ios::trunc);
                writing = file.is_open();
                if (!writing) fail("open", fmt::format("Couldn't open {}", quotedForLog(filePath.string())));
            } catch (std::exception const& error) {
                fail("create folder",
                     fmt::format("Couldn't create the folder of {}: {}", quotedForLog(name), cutForLog(error.what())));
            }
        } else {
            fail("file name", fmt::format("Not a valid file name: {}", quotedForLog(name)));
        }
    }
    // onData finishes a file only after taking content bytes, so an empty file has to be finished
    // here; otherwise an empty last file at the end of a chunk would never complete the project.
    if (size == 0) finishFile();
    return StreamVerdict::Continue;
}

// Every header counts as a file, whether it names one or not (its content
// is read all the same); each folder on its path counts once.
bool FileRequest::countEntries(std::string_view name) {
    if (++filesInUpload + foldersInUpload.size() > MAX_UPLOAD_ENTRIES) return false;
    // "a/b/c.txt" adds "a" and "a/b"; the set ignores folders that earlier files already brought.
    for (auto at = name.find_first_of("/\\"); at != std::string_view::npos; at = name.find_first_of("/\\", at + 1)) {
        if (at == 0) continue;
        foldersInUpload.emplace(name.substr(0, at));
        if (filesInUpload + foldersInUpload.size() > MAX_UPLOAD_ENTRIES) return false;
    }
    return true;
}

void FileRequest::finishFile() {
    phase = Phase::Header;
    if (writing) {
        writing = false;
        file.close();
        // close() flushes what is still buffered, so a write error may show only now. It must be
        // checked before failed is read below, or a truncated last file would pass as complete.
        if (file.fail()) fail("write", fmt::format("Couldn't write {}", quotedForLog(filePath.string())));
    }
    if (!lastFile) return;
    // The result is kept before the flags are reset, and the reset comes before the callback, so
    // uploadInProgress() is already false when transferCompleted runs.
    bool const complete = !failed;
    inUpload = false;
    failed = false;
    if (complete) callbacks.transferCompleted();
}

void FileRequest::fail(std::string_view cause, std::string const& reason) {
    if (writing) {
        writing = false;
        file.close();
    }
    // Only the first failure of an upload is reported; later ones, such as the connection ending
    // after a refused file, stop here. The next upload's first header clears the flag.
    if (failed) return;
    failed = true;
    removeTransferFolder();
    callbacks.uploadFailed(cause, reason);
}

void FileRequest::onConnectionEnded() {
    // A few bytes of a next header already count as an upload in progress, so a connection that
    // breaks there reports a failure even after a complete project.
    if (uploadInProgress()) {
        fail("connection ended", "The connection ended before the last file");
    } else {
        removeTransferFolder();
    }
    inUpload = false;
    headerReceived = 0;
    phase = Phase::Header;
}

void FileRequest::removeTransferFolder() {
    if (writing) {
        writing = false;
        file.close();
    }
    transferFolder->discard();
}

}  // namespace OstrelIot::ProjectStreamer
