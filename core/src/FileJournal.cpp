/*
 * Replaces several files as one change that survives a stop halfway. The new contents are written
 * beside their targets, then a journal naming each pair is written, and only then are the files
 * renamed into place and the journal removed. Once the journal stands, the change is only ever
 * carried forward: settleFileJournals repeats the renames of the journals it finds. Repeating is
 * harmless, because a file already renamed is no longer at its written path and is skipped.
 */
#include "ostrel/core/FileJournal.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/DirectoryLocationStore.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/KillPoint.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace OstrelIot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view JOURNAL_SUFFIX = ".journal";
// A journal names a few files: one larger than this is none of ours.
constexpr std::uintmax_t MAX_JOURNAL_BYTES = 1024 * 1024;

// A bare name such as "a.json" has an empty parent path; "." gives the folder checks and syncs a
// real folder to work on.
fs::path folderOf(fs::path const& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Puts each new file in its place; one that is no longer there was put there
// before a stop cut the change short. Raises when a rename fails.
void putInPlace(std::vector<FileBeside> const& files) {
    std::set<fs::path> folders;
    for (auto const& file : files) {
        std::error_code error;
        if (!fs::exists(file.written, error)) continue;
        // The place is gone with its folder (a project deleted since).
        if (!fs::is_directory(folderOf(file.target), error)) {
            fs::remove(file.written, error);
            continue;
        }
        // The overload that raises is used on purpose of the journal: the exception keeps the
        // caller from reaching removeJournal, so the change can be tried again.
        fs::rename(file.written, file.target);
        folders.insert(folderOf(file.target));
        killPoint("journal:file-in-place");
    }
    // The renames must be on disk before the caller removes the journal; otherwise a power loss
    // could keep the removal and lose a rename. The set syncs each folder once, however many files
    // it received.
    for (auto const& folder : folders) syncFolder(folder);
}

void removeJournal(fs::path const& journal) {
    fs::remove(journal);
    syncFolder(folderOf(journal));
}

// The whole list is checked before it is returned, so a bad entry stops the journal before its
// first rename. The exception texts are fragments that settleFileJournals puts after the journal's
// path in its log line.
std::vector<FileBeside> readJournal(fs::path const& journal) {
    std::error_code error;
    if (auto const bytes = fs::file_size(journal, error); error || bytes > MAX_JOURNAL_BYTES) {
        throw std::runtime_error("it is too large or cannot be read");
    }
    std::ifstream in(journal, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto const list = parseJsonBody(text.str());
    if (!list.is_array()) throw std::runtime_error("it is no list");
    std::vector<FileBeside> files;
    for (auto const& entry : list) {
        if (!entry.is_object() || !entry["target"].is_string() || !entry["written"].is_string()) {
            throw std::runtime_error("an entry is no file");
        }
        files.push_back({entry["target"].get<std::string>(), entry["written"].get<std::string>()});
    }
    return files;
}

}  // namespace

fs::path fileJournalFolder() {
    return DirectoryLocationStore::instance().getDirectoryLocation(OstrelIotDirectory::UserData) / "journal";
}

// An exception does not always mean that nothing changed. Up to the writing of the journal the new
// files are discarded and no target has been renamed over; a failed rename after it leaves the
// journal, and settleFileJournals may still complete the change later.
void writeFilesTogether(std::vector<FileInChange> const& files) {
    std::vector<FileBeside> written;
    auto discard = [&written] {
        for (auto const& file : written) ::unlink(file.written.c_str());
    };
    fs::path journal;
    // The try block ends with the journal: from then on the files beside the targets must stay, as
    // the journal names them and a later run needs them.
    try {
        std::set<fs::path> folders;
        for (auto const& file : files) {
            if (file.path.has_parent_path()) createFoldersSynced(file.path.parent_path());
            written.push_back(writeFileBeside(file.path, file.text, file.mode));
            folders.insert(folderOf(written.back().target));
            // A rename over a folder would fail after the journal, and the
            // change could never be completed: refused before it.
            std::error_code unknown;
            if (fs::is_directory(written.back().target, unknown)) {
                throw fs::filesystem_error("cannot replace", written.back().target,
                                           std::make_error_code(std::errc::is_a_directory));
            }
        }
        // The new files' entries reach the disk before the journal that
        // names them.
        for (auto const& folder : folders) syncFolder(folder);
        killPoint("journal:files-beside");
        auto list = nlohmann::json::array();
        for (auto const& file : written) {
            list.push_back({{"target", file.target.string()}, {"written", file.written.string()}});
        }
        static std::atomic<unsigned long> counter{0};
        auto const folder = fileJournalFolder();
        createFoldersSynced(folder);
        // The process id keeps processes apart and the atomic counter keeps threads and successive
        // calls apart: process 4711 writes "4711-0.journal", then "4711-1.journal".
        journal = folder / fmt::format("{}-{}{}", ::getpid(), counter++, JOURNAL_SUFFIX);
        writeFileAtomically(journal, list.dump());
    } catch (...) {
        discard();
        throw;
    }
    killPoint("journal:written");
    putInPlace(written);
    killPoint("journal:files-in-place");
    removeJournal(journal);
}

// Must not run while writeFilesTogether is at work in the same folder: a journal in use looks just
// like one left behind.
std::size_t settleFileJournals() {
    auto const folder = fileJournalFolder();
    std::error_code error;
    if (!fs::is_directory(folder, error)) return 0;
    // Paths are gathered first because the loop below removes journals, and a folder that changes
    // while it is iterated may or may not show those entries.
    std::vector<fs::path> journals;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code typeUnknown;
        if (it->path().extension() == JOURNAL_SUFFIX && it->is_regular_file(typeUnknown)) journals.push_back(it->path());
    }
    std::size_t completed = 0;
    for (auto const& journal : journals) {
        // Each journal is handled on its own: one that fails stays on disk and does not hold up
        // the others.
        try {
            putInPlace(readJournal(journal));
            removeJournal(journal);
            ++completed;
        } catch (std::exception const& failure) {
            spdlog::error("system: Couldn't complete the change of files in {}: {}; it is tried again at the next start",
                          journal.string(), failure.what());
        }
    }
    if (completed > 0) spdlog::info("system: Completed {} change(s) of several files that a stop cut short", completed);
    return completed;
}

}  // namespace OstrelIot
