#include "ostrel/testing/DriverTestSupport.hpp"

#include "ostrel/host/IServiceStore.hpp"

#include <pthread.h>

namespace OstrelIot::DriverTesting {

void RecordingSubscriber::tagsUpdated(TagUpdateBatch const& updates) {
    // Linux limits a thread name to 16 bytes including its terminator, so the buffer is large
    // enough for any name.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::unique_lock lock(mutex);
    // The batch is stored and held is set under one lock, so heldAfter cannot see a waiting
    // publisher without its latest batch.
    received.push_back(Received{updates, std::chrono::steady_clock::now(), name});
    if (!holding) return;
    held = true;
    // The wait gives up the mutex, so the test can read the batches meanwhile. goOn is used up on
    // leaving: one release lets one batch pass.
    gate.wait(lock, [this] { return goOn || !holding; });
    held = false;
    goOn = false;
}

void RecordingSubscriber::holdBatches(bool hold) {
    {
        std::lock_guard lock(mutex);
        holding = hold;
    }
    gate.notify_all();
}

bool RecordingSubscriber::heldAfter(std::size_t count) {
    {
        std::lock_guard lock(mutex);
        // A goOn still set means the publisher was let go but has not woken yet; counting now
        // would judge the old batch twice. With count 3 and batches of 2 and 1, the first batch is
        // let go with false, and the second makes 3 and stays held.
        if (!held || goOn) return false;
        std::size_t updates = 0;
        for (auto const& entry : received) updates += entry.batch->size();
        if (updates >= count) return true;
        goOn = true;
    }
    gate.notify_all();
    return false;
}

std::vector<TagUpdate> RecordingSubscriber::updates() const {
    std::lock_guard lock(mutex);
    std::vector<TagUpdate> all;
    for (auto const& entry : received) all.insert(all.end(), entry.batch->begin(), entry.batch->end());
    return all;
}

namespace {

class NoProjects : public IProjectHelper {
public:
    std::filesystem::path getCurrentProjectDirectory() const override { return "default"; }
    void setCurrentProject(std::string const&) const override {}
    std::string getCurrentProjectName() const override { return "default"; }
    std::string getCurrentProjectVersion() const override { return {}; }
    std::unordered_set<std::string> getAllProjectNames() const override { return {"default"}; }
    void deleteProject(std::string const&) const override {}
};

class NoConfigurationFiles : public SystemService::IConfigurationLoader {
public:
    ConfigurationMap getGlobalConfiguration() override { return {}; }
    void writeGlobalConfig(ConfigurationMap const&) override {}
    // Every service gets its own defaults, as if nothing had been configured.
    ConfigurationMap getConfiguration(IService const& service) override { return service.defaultConfig(); }
    ConfigurationMap getServiceConfigWithoutDefaults(std::string const&) override { return {}; }
    void writeServiceConfig(std::string const&, ConfigurationMap const&) override {}
    void writeProjectConfiguration(std::string const&, ConfigurationMap const&,
                                   std::optional<std::map<std::string, ConfigurationMap>> const&) override {}
};

class NoConnectionFiles : public SystemService::IServiceConfigurator {
public:
    void writeConnections(std::string const&, std::map<std::string, ConfigurationMap> const&) override {}
};

}  // namespace

// The service store of these tests: the services are started by the tests
// themselves (the host's own store is used in DriverHostTest).
class TestHost::Store : public SystemService::IServiceStore {
public:
    std::vector<std::shared_ptr<IService>> load(ConfigurationMap const&) override { return {}; }
    std::vector<ServiceNotStarted> start() override { return {}; }
    void stop() override {}
    std::vector<ServiceNotStarted> restart() override { return {}; }
    void onTagDefinitionsUpdated(std::vector<TagDefinition> const&) override {}
    // Runs the work at once on the caller's thread and takes no lock.
    void runExclusively(std::function<void()> const& work) override { work(); }
    void refuseStarts() override {}

    std::mutex mutex;
    std::vector<std::shared_ptr<IService>> services;
};

TestHost::TestHost()
    : systemLoop(std::make_shared<ServiceAsioHandler>(ServiceName{"system"})), store(std::make_shared<Store>()) {
    broker = SystemService::createBroker({systemLoop, store, std::make_shared<SystemService::WebserverPortStore>(),
                                          std::make_unique<NoProjects>(), std::make_unique<NoConfigurationFiles>(),
                                          std::make_unique<NoConnectionFiles>()});
}

TestHost::~TestHost() {
    // The loop is stopped before the services. These are then stopped in reverse order of loading,
    // from a copy of the list, so that no stop() runs with the store's mutex held.
    systemLoop->stop();
    std::vector<std::shared_ptr<IService>> services;
    {
        std::lock_guard lock(store->mutex);
        services = store->services;
    }
    for (auto it = services.rbegin(); it != services.rend(); ++it) (*it)->stop();
}

void TestHost::load(std::vector<std::shared_ptr<IService>> const& services) {
    // Every service has its broker before broker->start is given the list. The list kept for the
    // destructor is replaced, not extended, so one call should carry all services of a test.
    for (auto const& service : services) service->setBroker(broker);
    broker->start(services);
    std::lock_guard lock(store->mutex);
    store->services = services;
}

void TestHost::drainSystemLoop() {
    systemLoop->callInContextReturn<bool>([] { return true; });
}

}  // namespace OstrelIot::DriverTesting
