#pragma once

#include "ostrel/host/broker/BrokerComposition.hpp"
#include "ostrel/broker/ITagDefinitionService.hpp"
#include "ostrel/broker/ITagUpdatedHandler.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/ServiceBase.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "ostrel/testing/Eventually.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace OstrelIot::DriverTesting {

using namespace std::chrono_literals;

using OstrelIot::Testing::eventually;

// The driver side of a test: a logger that remembers its lines.
class RecordingLogger : public IDriverLogger {
public:
    void info(std::string const& text) override { add("info", text); }
    void verbose(std::string const& text) override { add("verbose", text); }
    void warning(std::string const& text) override { add("warning", text); }
    void error(std::string const& text) override { add("error", text); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex);
        return recorded;
    }
    std::size_t count(std::string const& line) const {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(recorded.begin(), recorded.end(), line));
    }

private:
    void add(char const* level, std::string const& text) {
        std::lock_guard lock(mutex);
        recorded.push_back(std::string(level) + " " + text);
    }
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

// The definition store of a test: its own thread like the real one, so that
// a driver start really waits for it while it may be publishing.
class FakeDefinitionStore : public ServiceBase, public ITagDefinitionService {
public:
    FakeDefinitionStore() : loop(std::make_shared<ServiceAsioHandler>(ServiceName{"tag-definition-"})) {}
    ~FakeDefinitionStore() override { loop->stop(); }

    // Only recorded: a host's start is visible to the test.
    void start(ConfigurationMap const&) override { running = true; }
    void stop() override { running = false; }
    bool started() const override { return running; }
    std::string serviceName() const override { return "tag-definition-store"; }
    std::string moduleName() const override { return "Tags"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    // Replaces the definitions and publishes them, on the store's thread;
    // returns once every subscriber has been called.
    void publish(std::vector<TagDefinition> definitions) {
        loop->callInContextReturn<bool>([&] {
            current = std::move(definitions);
            broker->getTagDefinitionsUpdatedHandler()->tagDefinitionsUpdated(current);
            return true;
        });
    }
    // Runs once on the store's thread before the next query is answered.
    void beforeNextQuery(std::function<void()> work) {
        loop->callInContextReturn<bool>([&] {
            pendingWork = std::move(work);
            return true;
        });
    }
    std::vector<TagDefinition> getTagDefinitions() override {
        return loop->callInContextReturn<std::vector<TagDefinition>>([this] {
            if (pendingWork) std::exchange(pendingWork, {})();
            return current;
        });
    }
    std::optional<TagDefinition> getTagDefinitionById(std::string const&) override { return std::nullopt; }
    void setTagDefinitions(std::vector<TagDefinition> const&) override {}
    void updateTagDefinition(TagDefinition const&) override {}
    TagDefinition createTagDefinition(TagDefinition const& definition) override { return definition; }
    std::vector<TagDefinition> createTagDefinitions(std::vector<TagDefinition> const& definitions) override {
        return definitions;
    }
    void removeTagDefinition(std::string const&) override {}

    std::shared_ptr<ServiceAsioHandler> const loop;

private:
    std::atomic<bool> running{false};
    std::vector<TagDefinition> current;
    std::function<void()> pendingWork;
};

// A subscriber of tag updates that keeps every batch it is handed.
class RecordingSubscriber : public ServiceBase, public ITagUpdatedHandler {
public:
    struct Received {
        TagUpdateBatch batch;
        std::chrono::steady_clock::time_point at;
        std::string thread;
    };

    void start(ConfigurationMap const&) override {}
    void stop() override {}
    bool started() const override { return true; }
    std::string serviceName() const override { return "recorder"; }
    std::string moduleName() const override { return "Test"; }
    ConfigurationMap defaultConfig() const override { return {}; }
    ConfigurationMap currentConfig() const override { return {}; }

    void tagsUpdated(TagUpdateBatch const& updates) override;

    std::vector<Received> batches() const {
        std::lock_guard lock(mutex);
        return received;
    }
    // All updates received so far, in order.
    std::vector<TagUpdate> updates() const;
    // Lets go of every batch received so far.
    void forget() {
        std::lock_guard lock(mutex);
        received.clear();
    }
    bool waitForUpdates(std::size_t count, std::chrono::milliseconds limit = 5s) const {
        return eventually([&] { return updates().size() >= count; }, limit);
    }

    // From now on the publishing thread waits after each batch it handed
    // over until the test lets it go on (heldAfter), so that a test can add
    // a whole period's values while the publisher cannot cut them in two,
    // however slow the machine. End the holding (holdBatches(false)) before
    // the publisher is destroyed, which joins that thread.
    void holdBatches(bool hold);
    // True when the publisher waits after a batch and at least count
    // updates have arrived; when it waits with fewer, it is let go on to
    // its next batch. Both in one step, so that a batch that arrives in
    // between is never let go unseen.
    bool heldAfter(std::size_t count);

private:
    mutable std::mutex mutex;
    std::vector<Received> received;
    std::condition_variable gate;
    bool holding = false;
    bool held = false;
    bool goOn = false;
};

// The real broker over test stand-ins of the host: its "system" loop and a
// service store that leaves starting and stopping to the test.
class TestHost {
public:
    TestHost();
    ~TestHost();

    void load(std::vector<std::shared_ptr<IService>> const& services);
    // Returns once everything queued on the "system" loop so far has run.
    void drainSystemLoop();

    std::shared_ptr<ServiceAsioHandler> const systemLoop;
    std::shared_ptr<IBroker> broker;

private:
    class Store;
    std::shared_ptr<Store> store;
};

}  // namespace OstrelIot::DriverTesting
