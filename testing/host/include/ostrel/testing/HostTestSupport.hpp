#pragma once

// The host as the program composes it (composeHost) and helpers around it.
// Header only: a test that includes it links ostrel-testing-host.

#include "ostrel/broker/ISystemRestartStatusHandler.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/IService.hpp"
#include "ostrel/host/HostComposition.hpp"
#include "ostrel/host/IServiceLoader.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

namespace OstrelIot::SystemService::Testing {

// A temporary HOME with the current project "P" (empty until a test fills
// it): the host's files end up below it through the default folders.
struct HostFolders {
    OstrelIot::Testing::TempHome home;

    HostFolders() {
        OstrelIot::Testing::writeTextFile(projects() / "projects.json", R"(["P"])");
        std::filesystem::create_directories(project() / "RorEdur");
        // The operator web server on a port the system chooses, so that
        // tests can run side by side.
        OstrelIot::Testing::writeTextFile(configuration() / "tessal-webserver-configuration.json",
                                          R"({"httpPort": 0})");
        // The project streamer likewise, on the loopback interface.
        OstrelIot::Testing::writeTextFile(
            configuration() / "project-streamer-configuration.json",
            R"({"scanRequestPort": 0, "sendPort": 0, "statusPort": 0, "bindAddress": "127.0.0.1"})");
    }
    std::filesystem::path userData() const { return DirectoryHelper().getFolderLocation(OstrelIotDirectory::UserData); }
    std::filesystem::path configuration() const { return userData() / "configuration"; }
    std::filesystem::path projects() const { return DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects); }
    std::filesystem::path project() const { return projects() / "P"; }
    // The bundled example project becomes the current project "P".
    void copyExampleProject() const {
        std::filesystem::copy(
            OstrelIot::Testing::exampleProjectFolder(), project(),
            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }

    void writeJson(std::filesystem::path const& file, nlohmann::json const& json) const {
        OstrelIot::Testing::writeTextFile(file, json.dump(4));
    }
    nlohmann::json readJson(std::filesystem::path const& file) const {
        return nlohmann::json::parse(OstrelIot::Testing::readTextFile(file));
    }
};

// A service with given names and defaults that does nothing.
class NamedService : public IService {
public:
    NamedService(std::string name, ConfigurationMap defaults) : name(std::move(name)), defaults(std::move(defaults)) {}
    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return false; }
    std::string serviceName() const override { return name; }
    std::string serviceDisplayName() const override { return name; }
    std::string moduleName() const override { return "Test"; }
    ConfigurationMap defaultConfig() const override { return defaults; }
    ConfigurationMap currentConfig() const override { return {}; }
    void setBroker(std::shared_ptr<IBroker> const&) override {}

private:
    std::string name;
    ConfigurationMap defaults;
};

// A service without a thread that logs "test: start <name>" and
// "test: stop <name>", so that a test sees its steps among the host's lines.
// Its next start can be held until the test lets it go.
class TestService : public IService {
public:
    explicit TestService(std::string name) : name(std::move(name)) {}

    void start(ConfigurationMap const&) override {
        spdlog::info("test: start {}", name);
        std::unique_lock lock(mutex);
        starting = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !holdStart; });
        starting = false;
        running = true;
    }
    void stop() override {
        spdlog::info("test: stop {}", name);
        running = false;
    }
    bool started() const override { return running; }
    std::string serviceName() const override { return name; }
    std::string serviceDisplayName() const override { return name; }
    std::string moduleName() const override { return "Test"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }
    void setBroker(std::shared_ptr<IBroker> const&) override {}

    void holdNextStart() {
        std::lock_guard lock(mutex);
        holdStart = true;
    }
    bool waitUntilStarting() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return starting; });
    }
    void releaseStart() {
        std::lock_guard lock(mutex);
        holdStart = false;
        changed.notify_all();
    }

private:
    std::string const name;
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool holdStart = false;
    bool starting = false;
};

// A project streamer that logs "test: status <n>" for every restart status.
class TestProjectStreamer : public TestService, public ISystemRestartStatusHandler {
public:
    TestProjectStreamer() : TestService("project-streamer") {}
    void systemRestartStatusChanged(SystemRestartStatus status) override {
        spdlog::info("test: status {}", static_cast<int>(status));
    }
};

// Loads a fixed list of services.
class ListLoader : public IServiceLoader {
public:
    explicit ListLoader(std::vector<std::shared_ptr<IService>> services) : services(std::move(services)) {}
    std::vector<std::shared_ptr<IService>> load(ConfigurationMap const&) override { return services; }

private:
    std::vector<std::shared_ptr<IService>> services;
};

// The captured lines that begin with one of the prefixes, in order.
inline std::vector<std::string> linesStartingWith(std::vector<std::string> const& texts,
                                                  std::vector<std::string> const& prefixes) {
    std::vector<std::string> result;
    for (auto const& text : texts) {
        for (auto const& prefix : prefixes) {
            if (text.starts_with(prefix)) {
                result.push_back(text);
                break;
            }
        }
    }
    return result;
}

}  // namespace OstrelIot::SystemService::Testing
