/*
 * Removes the folders an interrupted upload or install leaves behind and returns how many went,
 * passing over one that cannot be removed.
 */
#include "ostrel/project-streamer/UploadFolders.hpp"

#include <system_error>

namespace OstrelIot::ProjectStreamer {

std::size_t removeUnfinishedUploads(std::filesystem::path const& userDataFolder,
                                    std::filesystem::path const& projectsFolder) {
    std::size_t removed = 0;
    for (auto const& folder :
         {userDataFolder / TRANSFER_FOLDER, userDataFolder / INSTALL_FOLDER, projectsFolder / INCOMING_FOLDER}) {
        std::error_code error;
        // Only a folder of ours: a link there is not followed.
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) continue;
        // remove_all reports failure as -1 in an unsigned type, so a folder removed only in part
        // is not counted.
        if (std::filesystem::remove_all(folder, error) != static_cast<std::uintmax_t>(-1) && !error) ++removed;
    }
    return removed;
}

}  // namespace OstrelIot::ProjectStreamer
