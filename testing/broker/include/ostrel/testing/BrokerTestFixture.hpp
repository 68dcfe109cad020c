#pragma once

// Header only: a test that includes it links ostrel-testing-broker.

#include "ostrel/host/broker/BrokerComposition.hpp"
#include "ostrel/host/broker/BrokerServiceBase.hpp"
#include "ostrel/broker/ITrustedServerCertificatesConfigurable.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/standins/Standins.hpp"
#include "ostrel/testing/CallRecorder.hpp"
#include "ostrel/testing/Journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace OstrelIot::SystemService::Testing {

// One ordered log of what the host's fakes were asked to do, so that tests
// can check the order of steps across them.
class Journal : public OstrelIot::Testing::Journal {
public:
    // From now on the project list refuses every switch with this reason.
    void refuseSwitches(std::string reason) {
        std::lock_guard lock(mutex);
        switchRefusal = std::move(reason);
    }
    std::optional<std::string> refusedSwitch() const {
        std::lock_guard lock(mutex);
        return switchRefusal;
    }

private:
    mutable std::mutex mutex;
    std::optional<std::string> switchRefusal;
};

class FakeServiceStore : public IServiceStore {
public:
    explicit FakeServiceStore(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}

    std::vector<std::shared_ptr<IService>> load(ConfigurationMap const&) override { return {}; }
    std::vector<ServiceNotStarted> start() override {
        journal->add("store start");
        return {};
    }
    void stop() override { journal->add("store stop"); }
    std::vector<ServiceNotStarted> restart() override {
        journal->add("store restart");
        return {};
    }
    void onTagDefinitionsUpdated(std::vector<TagDefinition> const& definitions) override {
        std::lock_guard lock(mutex);
        definitionEvents.push_back(definitions);
    }
    void runExclusively(std::function<void()> const& work) override {
        std::lock_guard lock(mutex);
        journal->add("store exclusive");
        work();
    }
    void refuseStarts() override { journal->add("store refuses starts"); }

    std::vector<std::vector<TagDefinition>> definitionEventsSeen() const {
        std::lock_guard lock(mutex);
        return definitionEvents;
    }

private:
    std::shared_ptr<Journal> journal;
    mutable std::mutex mutex;
    std::vector<std::vector<TagDefinition>> definitionEvents;
};

class FakeProjectHelper : public IProjectHelper {
public:
    // `installed`: the projects listed beside "default" and the current one.
    FakeProjectHelper(std::shared_ptr<Journal> journal, std::string current,
                      std::unordered_set<std::string> installed = {})
        : journal(std::move(journal)), current(std::move(current)), installed(std::move(installed)) {}

    std::filesystem::path getCurrentProjectDirectory() const override { return current; }
    void setCurrentProject(std::string const& name) const override {
        journal->add("setCurrentProject " + name);
        if (auto const refusal = journal->refusedSwitch()) throw std::runtime_error(*refusal);
        current = name.empty() ? "default" : name;
    }
    std::string getCurrentProjectName() const override { return current; }
    std::string getCurrentProjectVersion() const override { return {}; }
    // As the real helper lists them: "default", the current project and
    // every project folder a test (or an upload) made below the projects
    // folder, since a switch is judged by that list when its turn comes.
    std::unordered_set<std::string> getAllProjectNames() const override {
        std::unordered_set<std::string> names = installed;
        names.insert({"default", current});
        std::error_code error;
        auto const projects = DirectoryHelper().getFolderLocation(OstrelIotDirectory::Projects);
        for (auto const& entry : std::filesystem::directory_iterator(projects, error)) {
            if (std::filesystem::is_directory(entry.path() / "RorEdur", error)) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }
    void deleteProject(std::string const& name) const override {
        journal->add("deleteProject " + name);
        installed.erase(name);
    }

private:
    std::shared_ptr<Journal> journal;
    mutable std::string current;                           // only touched on the "system" loop
    mutable std::unordered_set<std::string> installed;    // likewise
};

class FakeConfigurationLoader : public IConfigurationLoader {
public:
    explicit FakeConfigurationLoader(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}

    ConfigurationMap getGlobalConfiguration() override { return {}; }
    void writeGlobalConfig(ConfigurationMap const&) override {}
    ConfigurationMap getConfiguration(IService const& service) override { return service.defaultConfig(); }
    ConfigurationMap getServiceConfigWithoutDefaults(std::string const&) override { return {}; }
    void writeServiceConfig(std::string const&, ConfigurationMap const&) override {}
    void writeProjectConfiguration(std::string const& serviceName, ConfigurationMap const& configuration,
                                   std::optional<Connections> const&) override {
        journal->add("writeProjectConfiguration " + serviceName + " " + std::to_string(configuration.size()));
    }

private:
    std::shared_ptr<Journal> journal;
};

class FakeServiceConfigurator : public IServiceConfigurator {
public:
    explicit FakeServiceConfigurator(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}

    void writeConnections(std::string const& serviceName, Connections const& connections) override {
        journal->add("writeConnections " + serviceName + " " + std::to_string(connections.size()));
    }

private:
    std::shared_ptr<Journal> journal;
};

// The real broker with all its proxies over fakes of the host, and a real
// "system" loop.
class BrokerTest : public ::testing::Test {
protected:
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<ServiceAsioHandler> systemLoop = std::make_shared<ServiceAsioHandler>(ServiceName{"system"});
    std::shared_ptr<FakeServiceStore> store = std::make_shared<FakeServiceStore>(journal);
    std::shared_ptr<WebserverPortStore> ports = std::make_shared<WebserverPortStore>();
    // A shut-out lasts far longer than any test's steps on a loaded machine,
    // so that a test sees it still in force; the real one starts at a second.
    std::shared_ptr<LoginThrottle> systemPasswordThrottle = std::make_shared<LoginThrottle>(
        LoginThrottle::Settings{.firstDelay = std::chrono::minutes(10), .maxDelay = std::chrono::minutes(10)});
    // The process's budgets for web clients, as the host hands them out; a
    // test of their bounds makes smaller ones and a broker over them.
    std::shared_ptr<ClientBudgets> clientBudgets = std::make_shared<ClientBudgets>();
    // A broker over these fakes but for the ones that write the project's
    // configuration and connections.
    std::shared_ptr<Broker> brokerWriting(std::unique_ptr<IConfigurationLoader> configurationLoader,
                                          std::unique_ptr<IServiceConfigurator> serviceConfigurator) {
        return createBroker({systemLoop, store, ports, std::make_unique<FakeProjectHelper>(journal, "p0", std::unordered_set<std::string>{"p1", "old"}),
                             std::move(configurationLoader), std::move(serviceConfigurator), systemPasswordThrottle,
                             clientBudgets});
    }
    std::shared_ptr<Broker> broker = brokerWriting(std::make_unique<FakeConfigurationLoader>(journal),
                                                   std::make_unique<FakeServiceConfigurator>(journal));

    static std::shared_ptr<IService> standin(std::string const& name) { return Standins::createStandin(name); }
    static Standins::CallRecorder& calls(std::shared_ptr<IService> const& service) {
        return Standins::recorderOf(*service);
    }

    // What the system service does at start: every service gets the broker,
    // then the broker binds the proxies in load order.
    void load(std::vector<std::shared_ptr<IService>> const& services) { load(services, broker); }
    static void load(std::vector<std::shared_ptr<IService>> const& services, std::shared_ptr<Broker> const& into) {
        for (auto const& service : services) {
            service->setBroker(into);
        }
        into->start(services);
    }

    // Returns once everything queued on the "system" loop so far has run.
    void drainSystemLoop() {
        systemLoop->callInContextReturn<bool>([] { return true; });
    }
};

}  // namespace OstrelIot::SystemService::Testing
