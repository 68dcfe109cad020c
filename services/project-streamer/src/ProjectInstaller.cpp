#include "ProjectInstaller.hpp"

#include "ostrel/project-streamer/UploadFolders.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/SafeName.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace OstrelIot::ProjectStreamer {

namespace fs = std::filesystem;

namespace {

// Far more than any config.js holds before its project name; a larger file
// is not read further.
constexpr std::size_t CONFIG_HEAD_LIMIT = 1024 * 1024;
constexpr std::string_view NAME_PREFIX = "projectName: '";

// The name of a line that holds one; the first "projectName: '" counts,
// and the name runs to the last apostrophe of the line.
std::optional<std::string> nameInLine(std::string_view line) {
    auto const at = line.find(NAME_PREFIX);
    if (at == std::string_view::npos) return std::nullopt;
    auto const start = at + NAME_PREFIX.size();
    auto const end = line.rfind('\'');
    if (end == std::string_view::npos || end < start) return std::nullopt;
    return std::string(line.substr(start, end - start));
}

// Exchanges two folders in one step where the file system can; otherwise the
// old one is moved aside first and put back when the new one cannot take its
// place.
void swapIn(fs::path const& fresh, fs::path const& target, fs::path const& aside) {
    if (!fs::exists(target)) {
        fs::rename(fresh, target);
        return;
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        fs::rename(fresh, aside);
        return;
    }
    fs::rename(target, aside);
    std::error_code error;
    fs::rename(fresh, target, error);
    if (error) {
        fs::rename(aside, target);
        throw fs::filesystem_error("Couldn't put the new project in place", fresh, target, error);
    }
}

}  // namespace

std::string readUploadedProjectName(fs::path const& configFile) {
    std::ifstream stream(configFile, std::ios::binary);
    if (!stream) return {};
    std::string head(CONFIG_HEAD_LIMIT, '\0');
    stream.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(stream.gcount()));
    std::string_view text(head);
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto const line = text.substr(0, end);
        if (auto name = nameInLine(line)) return std::move(*name);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

void installProject(fs::path const& transferFolder, fs::path const& projectsFolder, std::string const& name,
                    FlushFolder const& flush) {
    struct RemoveOnExit {
        std::vector<fs::path> paths;
        ~RemoveOnExit() {
            for (auto const& path : paths) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        }
    } cleanUp{{transferFolder}};
    if (!isProjectName(name)) {
        throw std::invalid_argument(
            fmt::format("Not a valid project name: {} (a project name is a single folder name that does not start with "
                        "\".\" and is not \"{}\")",
                        quotedForLog(name), PROJECT_LIST_FILE_NAME));
    }
    // Whatever else stands in the projects folder under that name (a file, a
    // link that leads nowhere, a folder of someone else's) is not ours to
    // replace.
    auto const target = projectsFolder / name;
    if (fs::symlink_status(target).type() != fs::file_type::not_found &&
        !(fs::is_directory(target) && fs::is_directory(target / "RorEdur"))) {
        throw std::invalid_argument(
            fmt::format("{} exists and is not a project folder; it is left as it is", quotedForLog(target.string())));
    }
    auto const incoming = projectsFolder / INCOMING_FOLDER;
    auto const fresh = incoming / name;
    auto const aside = incoming / (name + ".old");
    fs::create_directories(incoming);
    cleanUp.paths.push_back(fresh);
    cleanUp.paths.push_back(aside);
    fs::remove_all(fresh);
    fs::remove_all(aside);

    std::error_code moved;
    fs::rename(transferFolder, fresh, moved);
    if (moved) {
        // Another file system: copy, and let a full disk fail here, before
        // the old project is touched.
        fs::copy(transferFolder, fresh, fs::copy_options::recursive);
    }
    flush(fresh);
    syncFolder(incoming);
    swapIn(fresh, target, aside);
    // The project's new entry; the old copy set aside goes with the clean-up.
    syncFolder(projectsFolder);
}

}  // namespace OstrelIot::ProjectStreamer
