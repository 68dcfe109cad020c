/*
 * Empties, hands over and measures the folder that uploads are written into. empty() renames it
 * aside and queues the removal, or deletes in place when that fails; discard() does the same but
 * logs a failure, and moveTo() turns the folder into an install. `held` counts the bytes inside
 * and moves to waitingForRemoval with a copy set aside, which freeSpace() adds to the disk's
 * figure.
 */
#include "TransferFolder.hpp"

#include "ostrel/project-streamer/UploadFolders.hpp"

#include "ostrel/core/DiskReserve.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace OstrelIot::ProjectStreamer {

namespace fs = std::filesystem;

TransferFolder::TransferFolder(fs::path folder, std::shared_ptr<IFileHandling> fileHandling,
                               ServiceAsioHandler* remover, Available available)
    : folder(std::move(folder)),
      fileHandling(std::move(fileHandling)),
      remover(remover),
      available(std::move(available)) {}

void TransferFolder::empty() {
    std::error_code error;
    auto const status = fs::symlink_status(folder, error);
    // Tested before `error`, which a missing folder may set as well.
    if (status.type() == fs::file_type::not_found) {
        held = 0;
        return;
    }
    if (error) throw std::runtime_error(error.message());
    if (remover && !remover->stopped()) {
        auto const aside = folder.parent_path() / INSTALL_FOLDER / fmt::format("discarded-{}", ++setAside);
        fs::create_directories(aside.parent_path(), error);
        if (!error) fs::rename(folder, aside, error);
        if (!error) {
            // Counted before the removal is queued: the remover could otherwise subtract first and
            // wrap the unsigned counter.
            auto const bytes = std::exchange(held, 0);
            *waitingForRemoval += bytes;
            remover->callInContext([aside, bytes, waiting = waitingForRemoval] {
                std::error_code ignored;
                fs::remove_all(aside, ignored);
                *waiting -= bytes;
            });
            return;
        }
    }
    try {
        fileHandling->deleteFile(folder);
    } catch (std::exception const& failure) {
        // An empty folder that stays (its parent keeps it) takes the next
        // upload as well as a new one.
        std::error_code ignored;
        if (!fs::is_directory(fs::symlink_status(folder, ignored)) || !fs::is_empty(folder, ignored) || ignored) {
            throw std::runtime_error(failure.what());
        }
    }
    held = 0;
}

void TransferFolder::discard() {
    try {
        empty();
    } catch (std::exception const& error) {
        spdlog::warn("project-streamer: Couldn't remove the transfer folder {}: {}", folder.string(), error.what());
    }
}

void TransferFolder::moveTo(fs::path const& target) {
    fs::create_directories(target.parent_path());
    fs::rename(folder, target);
    held = 0;
}

std::uint64_t TransferFolder::freeSpace() const {
    auto const disk = available ? available() : availableDiskBytes(folder.parent_path());
    auto const waiting = waitingForRemoval->load();
    // Stops at the maximum instead of wrapping: with UINT64_MAX - 10 on the disk and 20 waiting,
    // the answer is UINT64_MAX.
    return disk > UINT64_MAX - waiting ? UINT64_MAX : disk + waiting;
}

}  // namespace OstrelIot::ProjectStreamer
