#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// One new text of a file in a change of several files.
struct FileInChange {
    std::filesystem::path path;
    std::string text;
    // The new file's mode; by default the mode of the file it replaces.
    std::optional<mode_t> mode = std::nullopt;
};

// Writes files that must agree with each other (a driver's settings in the
// project and on the device) as one change, so that a failure, a kill or a
// power loss at any step leaves them all old or all new:
//   1. each new text is written beside its file and flushed;
//   2. a journal naming the new files and their places is written and
//      flushed in the journal folder (<user data>/"journal"): from here the
//      change is made, whatever comes;
//   3. each new file is renamed over its file, and the folders flushed;
//   4. the journal is removed.
// A failure before step 2 removes the new files and raises: nothing has
// changed. A failure after it raises too, and leaves the journal, which the
// next start completes (settleFileJournals). Missing parent folders are
// made. Several changes may run at once on other threads; two that write the
// same file are the callers' to order.
void writeFilesTogether(std::vector<FileInChange> const& files);

// At the start, before anything writes and before the files of interrupted
// writes are removed (removeLeftoverTemporaryFiles, which takes the new
// files of changes whose journal never reached the disk): puts the files of
// every journal in the journal folder in their places, and removes the
// journal. Never raises; what cannot be completed is logged and left for
// the next start. Returns how many changes were completed.
std::size_t settleFileJournals();

// The folder of the journals.
std::filesystem::path fileJournalFolder();

}  // namespace OstrelIot
