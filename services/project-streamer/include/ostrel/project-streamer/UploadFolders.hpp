#pragma once

#include <filesystem>

namespace OstrelIot::ProjectStreamer {

// The folders an upload writes into before its project is installed: the
// transfer folder below the user data folder, which receives the files as
// they arrive; the folder beside it that holds each complete upload until
// it is installed (one folder each, since the connection may go on with the
// next project meanwhile); and the folder below the projects folder in which
// the new copy is made before it is swapped in. All hold only what an upload
// in progress put there.
inline constexpr char const* TRANSFER_FOLDER = "projectTransfer";
inline constexpr char const* INSTALL_FOLDER = "projectInstall";
inline constexpr char const* INCOMING_FOLDER = ".incoming";

// Removes what an upload that the process did not finish left (a crash or
// a power loss in the middle of one: a part of a project, up to its full
// size). Meant for the start, before the streamer runs. Never raises;
// returns how many folders were removed.
std::size_t removeUnfinishedUploads(std::filesystem::path const& userDataFolder,
                                    std::filesystem::path const& projectsFolder);

}  // namespace OstrelIot::ProjectStreamer
