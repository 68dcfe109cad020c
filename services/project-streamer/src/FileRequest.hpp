#pragma once

#include "TransferFolder.hpp"

#include "ostrel/core/DiskReserve.hpp"
#include "ostrel/core/IDirectoryHandling.hpp"
#include "ostrel/core/IFileHandling.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace OstrelIot::ProjectStreamer {

// The file header of the upload stream, 270 bytes: the name (bytes 0 to 258,
// up to the first NUL), the content size (unsigned 64-bit, least significant
// byte first) and the last-file flag.
inline constexpr std::size_t FILE_HEADER_SIZE = 270;
inline constexpr std::size_t FILE_NAME_FIELD = 259;
inline constexpr std::size_t SIZE_OFFSET = 260;
inline constexpr std::size_t LAST_FILE_OFFSET = 268;

// The name of an uploaded file as a path below the project's root, with
// backslashes taken as separators; nothing when the name could leave that
// root or name it (absolute, "..", ".", empty parts).
std::optional<std::filesystem::path> uploadedFilePath(std::string_view name);

// What the connection does with a received chunk after the request took it.
enum class StreamVerdict { Continue, Close };

// Files and folders one project's upload may make in the transfer folder,
// counted as its headers arrive. The disk reserve bounds an upload's bytes,
// not its entries: empty files cost an inode each and no byte, and one
// connection without credentials made 100,000 in seconds. The example
// project has 26 files in 4 folders; a project of many pictures and
// scripts stays far below.
inline constexpr std::size_t MAX_UPLOAD_ENTRIES = 20'000;

// The parser of one upload connection: turns the stream of headers and
// contents into files of the transfer folder. It knows nothing of sockets:
// the connection feeds it chunks and acts on its callbacks.
//
// An upload (one project) begins with its first header, which empties the
// transfer folder, so files of an earlier broken connection never join it:
// a folder that cannot be emptied fails the upload.
// A failure (an unsafe name, a file that cannot be written) fails the whole
// upload at once: the transfer folder is removed, and the rest of the
// project's content is read and dropped, so that the stream stays in step
// and a next project on the connection can still arrive. A file that would
// leave less than FREE_SPACE_RESERVE free ends the connection instead:
// dropping what may be terabytes is no use to anyone. So does a file past
// MAX_UPLOAD_ENTRIES files and folders.
class FileRequest {
public:
    struct Callbacks {
        // A complete header: the connection sends the acknowledgement.
        std::function<void()> fileAccepted = [] {};
        // The last file of a project arrived and every file was written.
        std::function<void()> transferCompleted = [] {};
        // The upload failed; the transfer folder is already gone. The cause
        // is a fixed text of the kind of failure (a log line's limiter
        // counts by it), the reason the full text.
        std::function<void(std::string_view cause, std::string const& reason)> uploadFailed = [](std::string_view,
                                                                                                 std::string const&) {};
    };

    FileRequest(std::shared_ptr<IFileHandling> fileHandling, std::shared_ptr<IDirectoryHandling> directoryHandling,
                std::shared_ptr<TransferFolder> transferFolder, Callbacks callbacks);
    ~FileRequest();
    FileRequest(FileRequest const&) = delete;
    FileRequest& operator=(FileRequest const&) = delete;

    StreamVerdict onData(std::span<std::uint8_t const> bytes);

    // The connection has ended (the peer closed it, a read failed, another
    // connection took over). An upload in progress fails; the transfer
    // folder is removed either way.
    void onConnectionEnded();

    bool uploadInProgress() const { return inUpload || headerReceived > 0; }

private:
    enum class Phase { Header, Content };

    StreamVerdict onReceivedCompleteHeader();
    // Counts the file of the header and its new folders: false past
    // MAX_UPLOAD_ENTRIES.
    bool countEntries(std::string_view name);
    void finishFile();
    void fail(std::string_view cause, std::string const& reason);
    void removeTransferFolder();

    std::shared_ptr<IFileHandling> fileHandling;
    std::shared_ptr<IDirectoryHandling> directoryHandling;
    std::shared_ptr<TransferFolder> transferFolder;
    Callbacks callbacks;

    Phase phase = Phase::Header;
    std::array<std::uint8_t, FILE_HEADER_SIZE> header{};
    std::size_t headerReceived = 0;
    std::fstream file;
    bool writing = false;  // false: the content is dropped
    std::filesystem::path filePath;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    bool lastFile = false;
    // The files and folders of the upload so far: each folder once, by its
    // path within the transfer folder.
    std::size_t filesInUpload = 0;
    std::unordered_set<std::string> foldersInUpload;
    bool inUpload = false;
    bool failed = false;
};

}  // namespace OstrelIot::ProjectStreamer
