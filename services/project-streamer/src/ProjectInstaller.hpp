#pragma once

#include "ostrel/core/AtomicFileWriter.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace OstrelIot::ProjectStreamer {

// The project name written in an uploaded "RorEdur/config.js": the text
// after the first "projectName: '" of a line, up to the last apostrophe of
// that line. Empty when no line has one. Only the head of the file is read:
// the file comes from the network, and the name stands at its top.
std::string readUploadedProjectName(std::filesystem::path const& configFile);

// Installs the transfer folder as the project of that name in the projects
// folder. The old project is replaced only once the new copy is complete:
// the new copy is made in ".incoming" of the projects folder (a move when
// both are on one file system) and then swapped in by rename, so a full disk
// or a failed copy leaves the old project as it was. Raises with the reason
// when the project cannot be installed; the transfer folder is gone
// afterwards either way. The name must be a project name (isProjectName),
// and only a project folder of that name is replaced.
//
// The new copy is on the disk before it replaces the old project (flushed
// by `flush`, every file and folder of it), and the swap after it: a power
// loss right after the install never leaves an installed project with
// empty or partial files. Runs for as long as the disk takes: never on a
// loop that serves anything.
using FlushFolder = std::function<void(std::filesystem::path const& folder)>;
void installProject(std::filesystem::path const& transferFolder, std::filesystem::path const& projectsFolder,
                    std::string const& name, FlushFolder const& flush = syncTree);

}  // namespace OstrelIot::ProjectStreamer
