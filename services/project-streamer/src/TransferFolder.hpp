#pragma once

#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace OstrelIot::ProjectStreamer {

// The folder an upload's files land in, and the one way it is emptied and
// its free space told.
//
// Emptying renames the folder aside, beside the installs, and removes the
// copy on the remover's thread: an upload of thousands of files would hold
// the loop for seconds. Where no rename can be made (or there is no remover
// any more) the files are removed on the spot. A folder that still holds
// anything afterwards is an error: files of an earlier connection must never
// join the next project.
//
// Until the remover has removed a copy set aside, its bytes count as free:
// they are going, and a tool that retries a dropped upload on a small disk
// must not be refused for the copy of its own first try. So the remover does
// nothing else: a removal queued behind other work (an install) would leave
// the space counted on taken while the next upload fills the disk.
class TransferFolder {
public:
    // Bytes the folder's file system can still take.
    using Available = std::function<std::uint64_t()>;

    // Without `available`, what the file system says.
    TransferFolder(std::filesystem::path folder, std::shared_ptr<IFileHandling> fileHandling,
                   ServiceAsioHandler* remover = nullptr, Available available = {});
    TransferFolder(TransferFolder const&) = delete;
    TransferFolder& operator=(TransferFolder const&) = delete;

    std::filesystem::path const& path() const { return folder; }
    // Bytes an upload wrote into the folder: they leave with it.
    void wrote(std::uint64_t bytes) { held += bytes; }
    // Raises std::runtime_error when the folder still holds anything.
    void empty();
    // Empties it where the upload fails anyway: a failure is only logged.
    void discard();
    // The folder's files become the upload to install: the folder is
    // renamed to `target` (a folder beside it, on the same file system).
    // Raises when it cannot be.
    void moveTo(std::filesystem::path const& target);
    // What the file system can take, the copies waiting for removal added.
    std::uint64_t freeSpace() const;

private:
    std::filesystem::path const folder;
    std::shared_ptr<IFileHandling> const fileHandling;
    ServiceAsioHandler* const remover;
    Available const available;
    std::uint64_t held = 0;
    std::uint64_t setAside = 0;
    // Shared with the removals queued on the remover's thread.
    std::shared_ptr<std::atomic<std::uint64_t>> const waitingForRemoval =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace OstrelIot::ProjectStreamer
