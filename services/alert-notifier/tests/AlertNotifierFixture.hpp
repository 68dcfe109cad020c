#pragma once

// The alert notifier core over a real alert database in a temporary folder
// and the real broker, whose tag cache and operator web server are
// stand-ins that record what they are told.

#include "AlertDatabaseFixture.hpp"
#include "AlertNotifier.hpp"

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/testing/BrokerTestFixture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::AlertNotifier::Testing {

using namespace std::chrono_literals;

inline TimePoint const T0{1'700'000'000'000ms};

// A definition raised while tag "t{number}" element 0 is greater than 10.
inline AlertDefinition levelAlarm(std::uint64_t number, ActiveType kind = ActiveType::NoAcknowledgement) {
    AlertDefinition d;
    d.number = number;
    d.runtimeId = "r" + std::to_string(number);
    d.activeState = kind;
    d.triggerType = 7;
    d.triggerParameters = {TriggerParameter{"t" + std::to_string(number) + "_0", TagValue{}, 0},
                           TriggerParameter{"", TagValue(10.0), 1}};
    d.texts = {{0, "Level high " + std::to_string(number)}, {1031, "Pegel hoch " + std::to_string(number)}};
    d.groups = {"g1", "g2", "g3", "g4"};
    return d;
}

inline TagUpdate element(std::string const& id, std::string const& name, TagValue value, TimePoint time = T0,
                         std::uint32_t index = 0, TagState state = TagState::OK) {
    return TagUpdate{id, name, std::nullopt, {TagFieldValue{index, std::move(value), time, state}}};
}

inline TagUpdateBatch batch(std::vector<TagUpdate> updates) {
    return std::make_shared<std::vector<TagUpdate> const>(std::move(updates));
}

class AlertNotifierTest : public SystemService::Testing::BrokerTest {
protected:
    void SetUp() override {
        for (auto const& service : {tagCache, web}) service->start({});
        load({tagCache, web});
        core = build();
    }

    // The core rebuilt on a loop of its own, for the tests of what its timers
    // do; the loop stops when the test leaves, however it leaves.
    struct OwnLoop {
        std::shared_ptr<ServiceAsioHandler> loop;
        std::shared_ptr<void> stop;
        // Runs `work` on the loop and waits for it.
        template <typename Work>
        bool run(Work work) const {
            return loop->callInContextReturn<bool>([&] {
                work();
                return true;
            });
        }
    };
    OwnLoop rebuildOnOwnLoop() {
        auto loop = std::make_shared<ServiceAsioHandler>(ServiceName{"alert-notifier"});
        core.reset();
        core = build(loop);
        return {loop, std::shared_ptr<void>(nullptr, [loop](void*) { loop->stop(); })};
    }

    // A fresh core over the same database: what a restart of the service
    // builds; with a loop, its timers (retention, retries) run there. It has
    // the tag definitions of tagDefinitions unless told it has none yet.
    std::unique_ptr<AlertNotifier> build(std::shared_ptr<ServiceAsioHandler> loop = nullptr,
                                         bool withTagDefinitions = true) {
        dao = std::make_shared<SQLiteAlertDAO>(
            std::make_unique<FolderPathProvider>(folder.path()), [this] { return databaseNow; }, maxDatabaseBytes,
            [this] { return availableDiskBytes; });
        currentAlerts = std::make_shared<CurrentAlertsStore>();
        currentValues = std::make_shared<CurrentValueStore>();
        auto textValues = std::make_shared<TextTagValueStore>(currentAlerts);
        auto systemVariables = std::make_shared<AlertSystemVariablesHandler>(currentValues, currentAlerts, broker);
        auto publisher = std::make_shared<AlertEventPublisher>(broker, currentAlerts, systemVariables);
        auto waitingBounds = std::make_shared<WaitingAlertBounds>(
            publisher, currentAlerts, dao, std::make_unique<AlertStateChangeHandler>(publisher, currentAlerts),
            waitingLimits);
        auto updateHandler = std::make_unique<AlertTagUpdateHandler>(
            publisher, std::make_unique<CurrentValueStore>(), currentAlerts, dao,
            std::make_unique<AlertStateChangeHandler>(publisher, currentAlerts), textValues, waitingBounds);
        auto made = std::make_unique<AlertNotifier>(AlertNotifierParts{
            broker,
            {},
            std::make_unique<SystemService::Testing::FakeProjectHelper>(journal, folder.path().string()),
            std::make_unique<FileHandling>(),
            dao,
            std::move(loop),
            std::move(updateHandler),
            currentAlerts,
            currentValues,
            std::make_unique<AlertStateChangeHandler>(publisher, currentAlerts),
            systemVariables,
            textValues,
            publisher,
            loadedEndedAlertBytes,
            waitingBounds,
            retentionTurn,
            evaluationTurn,
            turnReportBytes});
        if (withTagDefinitions) made->onTagDefinitionsUpdated(makeTagDefinitionList(tagDefinitions));
        return made;
    }

    // The tag cache's answer to a read of named tags; it answers them
    // whatever was named.
    void tagsRead(std::vector<Tag> tags) { calls(tagCache).setAnswer("read", std::move(tags)); }
    // The ids of the tag cache's last read.
    std::vector<std::string> lastReadIds() {
        return std::get<1>(
            calls(tagCache).lastArguments<std::optional<std::uint32_t>, std::vector<std::string>>("read"));
    }

    // Tag "t{number}" element 0 to the value.
    void level(std::uint64_t number, double value, TimePoint time = T0, TagState state = TagState::OK) {
        auto const id = "t" + std::to_string(number);
        core->onTagsUpdated(batch({element(id, id, value, time, 0, state)}));
    }

    Standins::CallRecorder& webCalls() { return calls(web); }
    Standins::CallRecorder& tagCalls() { return calls(tagCache); }
    AlertUpdate lastUpdate() { return std::get<0>(webCalls().lastArguments<AlertUpdate>("onAlertUpdated")); }
    std::vector<Alert> lastActiveList() {
        return std::get<0>(webCalls().lastArguments<std::vector<Alert>>("onActiveAlertsUpdated"));
    }
    // The writes to the tag "display" (the display tags of the tests), value
    // and element, in order.
    std::vector<std::pair<TagValue, std::uint64_t>> displayWrites() {
        std::vector<std::pair<TagValue, std::uint64_t>> writes;
        for (auto const& [tagId, value, index, session] :
             tagCalls().allArguments<std::string, TagValue, std::uint64_t, std::optional<std::uint64_t>>("writeTag")) {
            if (tagId == "display") writes.emplace_back(value, index);
        }
        return writes;
    }
    // The alert events the web server received, in order.
    std::vector<std::string> alertEvents() {
        std::vector<std::string> events;
        for (auto const& operation : webCalls().operations()) {
            if (operation == "onAlertUpdated" || operation == "onActiveAlertsUpdated") events.push_back(operation);
        }
        return events;
    }

    // "Now" of the alert database: definition versions start then, so
    // alerts raised from T0 on read back with them.
    TimePoint databaseNow = T0 - 24h;
    // The tag definitions a built core has; the triggers name tags by id
    // ("t1_0"), which needs none.
    std::vector<TagDefinition> tagDefinitions;
    std::size_t loadedEndedAlertBytes = LOADED_ENDED_ALERT_BYTES;
    std::chrono::steady_clock::duration retentionTurn = RETENTION_TURN;
    std::chrono::steady_clock::duration evaluationTurn = EVALUATION_TURN;
    std::size_t turnReportBytes = TURN_REPORT_BYTES;
    WaitingAlertLimits waitingLimits;
    // The alert log's bound, and what the disk has free.
    std::uint64_t maxDatabaseBytes = SQLiteAlertDAO::DEFAULT_MAX_DATABASE_BYTES;
    std::uint64_t availableDiskBytes = UINT64_MAX;
    OstrelIot::Testing::TempDirectory folder;
    std::shared_ptr<IService> tagCache = standin("tag-cache");
    std::shared_ptr<IService> web = standin("tessal-webserver");
    std::shared_ptr<SQLiteAlertDAO> dao;
    std::shared_ptr<CurrentAlertsStore> currentAlerts;
    std::shared_ptr<CurrentValueStore> currentValues;
    std::unique_ptr<AlertNotifier> core;
};

}  // namespace OstrelIot::AlertNotifier::Testing
