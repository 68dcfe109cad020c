/*
 * A dummy driver and its service for tests, joined by one shared probe. The service hands its
 * probe to each driver it creates, and the driver records its starts, connections, writes and
 * registered ids there under the probe's mutex. The test reads them with `get` and sends values
 * the other way through `report`, which is empty until a driver has started.
 */
#pragma once

#include "ostrel/testing/DriverTestSupport.hpp"

#include "ostrel/driver/DriverServiceBase.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace OstrelIot::DriverTesting {

// What the test sees of the drivers the service makes, one per run.
struct DriverProbe {
    // Guards the plain fields below. `reportOnRead` is atomic instead, because readAsync looks at
    // it without the lock.
    std::mutex mutex;
    int created = 0;
    int starts = 0;
    std::vector<std::string> definitionIds;
    std::vector<std::pair<std::string, DriverParameters>> connections;
    std::vector<std::pair<std::string, double>> writes;
    // Holds a plain pointer to the driver that started last, so it may be called only while that
    // driver lives. The next start replaces it.
    std::function<void(TagUpdatedMessage)> report;
    std::atomic<bool> reportOnRead{false};

    // Returns a copy made under the lock, as in get(&DriverProbe::writes), so the caller can
    // examine it while the driver goes on recording.
    template <class T>
    T get(T DriverProbe::*member) {
        std::lock_guard lock(mutex);
        return this->*member;
    }
};

class DummyDriver : public PollDriver {
public:
    DummyDriver(std::shared_ptr<IDriverLogger> logger, std::shared_ptr<DriverProbe> probe)
        : PollDriver(std::move(logger)), probe(std::move(probe)) {
        // Takes the place of the usual 3000 ms, so that a test need not wait long for a retry.
        setRetryDelayForTests(50ms);
    }
    // What the service template asks of every driver type.
    explicit DummyDriver(std::shared_ptr<IDriverLogger> logger)
        : DummyDriver(std::move(logger), std::make_shared<DriverProbe>()) {}
    std::string version() override { return "0.1"; }
    std::string name() override { return "dummy"; }

protected:
    bool startAsync() override {
        std::lock_guard lock(probe->mutex);
        ++probe->starts;
        // Values are reported from the driver thread, as a device would.
        probe->report = [this](TagUpdatedMessage message) {
            // The message is captured by value, since the posted step may run after this call has
            // returned.
            post([this, message] { notifyTagUpdatedListeners(message); });
        };
        return true;
    }
    void stopAsync() override {}
    bool connectAsync(std::string const& name, DriverParameters parameters, bool) override {
        std::lock_guard lock(probe->mutex);
        probe->connections.emplace_back(name, std::move(parameters));
        return true;
    }
    // When asked, every poll brings a new value of the first registered tag.
    void readAsync() override {
        if (!probe->reportOnRead) return;
        auto const registered = getRegisteredReadTagDefinitions();
        if (registered.empty()) return;
        // The readings count up 0, 1, 2 and so on, because the change filter would drop a repeated
        // value.
        notifyTagUpdatedListeners(
            TagUpdatedMessage{registered.front().id, ::TagValue(reading++), 0, ::TagState::OK, {}, false});
    }
    bool writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t) override {
        std::lock_guard lock(probe->mutex);
        // A value that is not a number, such as a text, is recorded as -1.
        probe->writes.emplace_back(tagId, value.isNumber ? value.getNumber() : -1);
        return true;
    }
    void onTagDefinitionsRegistered() override {
        std::lock_guard lock(probe->mutex);
        // Cleared first, so the list shows the latest registration and not the sum of them all.
        probe->definitionIds.clear();
        for (auto const& definition : getRegisteredTagDefinitions()) probe->definitionIds.push_back(definition.id);
    }

private:
    std::shared_ptr<DriverProbe> probe;
    double reading = 0;
};

class DummyService : public DriverServiceBase<DummyDriver> {
public:
    std::string serviceName() const override { return "driver-dummy"; }
    ConfigurationMap defaultConfig() const override { return {{"bufferTime", "20"}, {"PollInterval", "50"}}; }

    std::shared_ptr<DriverProbe> probe = std::make_shared<DriverProbe>();

protected:
    std::unique_ptr<IDriver> createDriver(std::shared_ptr<IDriverLogger> logger) override {
        {
            // The lock ends with this block, before the driver is built.
            std::lock_guard lock(probe->mutex);
            ++probe->created;
        }
        return std::make_unique<DummyDriver>(std::move(logger), probe);
    }
};

inline TagDefinition ownTag(std::string id, OstrelIot::IOType ioType = OstrelIot::IOType::BiDir) {
    TagDefinition definition;
    // Copied, not moved, because the next line still needs the id: "t1" gets the name "name of
    // t1".
    definition.id = id;
    definition.name = "name of " + id;
    definition.arraySize = 1;
    definition.ioType = ioType;
    // The same text as DummyService::serviceName(); the two have to change together.
    definition.driver = "driver-dummy";
    definition.numericValue = TagDefinitionNumericValues{0, 10, 0, 200, 0};
    return definition;
}

}  // namespace OstrelIot::DriverTesting
