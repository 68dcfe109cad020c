#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/FileJournal.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LowDescriptors.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/VersionInfo.hpp"
#include "ostrel/host/Cli.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/host/LinuxCommandLineArgumentProvider.hpp"
#include "ostrel/host/LogLevel.hpp"
#include "ostrel/host/StopSignalWatcher.hpp"
#include "ostrel/project-streamer/UploadFolders.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;

namespace {

// Before anything writes: the new files of writes that a crash or a power
// loss interrupted would otherwise stay beside their files for ever (a copy
// of the user table with its password digests among them), and so would
// the part of a project whose upload was cut off. Only the folders we write
// into are walked, each once, and only the names the process itself gives
// are removed.
// Changes of several files whose journal reached the disk are completed
// first: their new files carry the names of interrupted writes.
void removeInterruptedWrites() {
    settleFileJournals();
    ProjectHelper(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                  std::make_unique<DirectoryHelper>())
        .removeLeftoversOfDeletions();
    DirectoryHelper const folders;
    std::vector<std::filesystem::path> walked;
    for (auto const folder :
         {OstrelIotDirectory::UserData, OstrelIotDirectory::Projects, OstrelIotDirectory::Databases}) {
        auto const path = folders.getFolderLocation(folder).lexically_normal();
        bool const inside = std::any_of(walked.begin(), walked.end(), [&path](auto const& above) {
            auto const relative = path.lexically_relative(above);
            return !relative.empty() && *relative.begin() != "..";
        });
        if (inside) continue;
        walked.push_back(path);
        if (auto const removed = OstrelIot::removeLeftoverTemporaryFiles(path); removed > 0) {
            spdlog::info("system: Removed files of interrupted writes below {}: {}", path.string(), removed);
        }
    }
    if (auto const removed =
            ProjectStreamer::removeUnfinishedUploads(folders.getFolderLocation(OstrelIotDirectory::UserData),
                                                     folders.getFolderLocation(OstrelIotDirectory::Projects));
        removed > 0) {
        spdlog::info("system: Removed {} folder(s) of an unfinished project upload", removed);
    }
}

constexpr std::size_t RESERVED_LOW_DESCRIPTORS = 64;
constexpr std::size_t OPEN_FILE_LIMIT = 65536;

// The program's first instruction, before its own constructors and main:
// from here a stop signal waits for the watcher in main instead of ending
// the process by its default action while the start has nothing to stop.
// Every thread the process starts later inherits the held-back signals.
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const holdStopSignalsFirst)() = &StopSignalWatcher::holdStopSignals;
}  // namespace

int main(int argc, char** argv) {
    // Before any thread or descriptor exists: a write to a peer or a pipe
    // that went away (the log's reader, a client's socket) must fail that
    // write, not end the process with every service in it.
    std::signal(SIGPIPE, SIG_IGN);
    limitHeapArenas();
    // Before any socket or file exists: the Modbus connections of a project
    // then find numbers below 1024 even while web clients hold hundreds of
    // connections. Beyond these, a connection takes a low number while one
    // is free.
    LowDescriptors::reserve(RESERVED_LOW_DESCRIPTORS);
    // With select()'s users kept low, the rest of the process may pass 1024:
    // each web server's connection cap, the databases and the drivers fit
    // many times over, and the bound keeps code that walks every possible
    // descriptor cheap.
    raiseOpenFileLimit(OPEN_FILE_LIMIT);
    // The signals held back since the first instruction are taken from here
    // on: a stop asked for at any moment of the start stops the services
    // once they run.
    StopSignalWatcher stopSignals;
    guardLogLines();
    spdlog::info("TESSAL-WEB ES {} start", VersionInfo::VERSION);
    auto systemLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});

    Cli cli("ostrel-iot Application", "ostrel-iot", std::make_unique<LinuxCommandLineArgumentProvider>(argc, argv));
    if (auto const code = cli.checkOptions()) {
        return *code;
    }

    try {
        DirectoryHelper().setFolderLocations(cli.getFolderLocations());
        removeInterruptedWrites();
        auto configurationLoader = newConfigurationLoader();
        configureLogLevel(configurationLoader->getGlobalConfiguration());

        auto host = composeHost(systemLoop);
        stopSignals.setTarget(host.systemService.get());
        // Ends the signals' access before the host is taken down.
        struct ForgetTarget {
            StopSignalWatcher& watcher;
            ~ForgetTarget() { watcher.setTarget(nullptr); }
        } forgetTarget{stopSignals};

        host.systemService->start(configurationLoader->getConfiguration(*host.systemService));
        spdlog::info("TESSAL-WEB ES {} stop", VersionInfo::VERSION);
    } catch (std::exception const& error) {
        // Whatever had started was stopped as the host was taken down.
        spdlog::error("system: Couldn't run the services. Error: {}", error.what());
        return 1;
    }
    return 0;
}
