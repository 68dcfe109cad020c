#include "AlertNotifierFixture.hpp"

#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/MemoryPeak.hpp"
#include "ostrel/testing/Sanitizers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
#include <map>
#include <tuple>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;
using namespace OstrelIot::AlertNotifier::Testing;

namespace {

class WaitingAlertBoundsTest : public AlertNotifierTest {
protected:
    // Rises and falls of tag t{number}: each rise raises an alert, each fall
    // lets it go; a kind that waits for the operator keeps it.
    void toggle(std::uint64_t number, int rises, TimePoint from) {
        for (int i = 0; i < rises; ++i) {
            level(number, 20, from + std::chrono::seconds(2 * i));
            level(number, 0, from + std::chrono::seconds(2 * i + 1));
        }
    }
    // The logged alerts by id, as the log holds them; of one definition.
    std::map<std::uint64_t, Alert> logged(std::optional<std::uint64_t> number = std::nullopt) {
        std::map<std::uint64_t, Alert> result;
        for (auto& [alert, values] : dao->getAll()) {
            if (!number || alert.definitionNumber == *number) result.emplace(alert.id, alert);
        }
        return result;
    }
    std::vector<std::uint64_t> currentIds(std::uint64_t number) {
        std::vector<std::uint64_t> ids;
        for (auto const& alert : core->getAllCurrentAlarms()) {
            if (alert.definitionNumber == number) ids.push_back(alert.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::uint64_t> endedUpdates() {
        std::vector<std::uint64_t> ids;
        for (auto const& [update] : webCalls().allArguments<AlertUpdate>("onAlertUpdated")) {
            if (update.type == 3) ids.push_back(update.alert.id);
        }
        return ids;
    }
};

// Past the limit of a definition its oldest gone alerts are ended by the
// system: acknowledged in the log (a "Comment" alert commented too), out of
// memory and reported ended; the newer ones and the active one stay.
TEST_F(WaitingAlertBoundsTest, TheOldestGoneAlertsOfADefinitionEndPastItsLimit) {
    waitingLimits.perDefinition = 3;
    std::uint64_t number = 0;
    for (auto const kind : {ActiveType::Acknowledgement, ActiveType::AcknowledgementAndTrigger, ActiveType::Comment}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // A definition of its own in the same log.
        ++number;
        core = build();
        webCalls().clear();
        core->setAlertDefinitions({levelAlarm(number, kind)});
        OstrelIot::Testing::LogCapture log;
        toggle(number, 5, T0);
        level(number, 20, T0 + 20s);
        // Six raised: the three newest wait, the newest still active.
        auto const all = logged(number);
        ASSERT_EQ(all.size(), 6u);
        std::vector<std::uint64_t> ids;
        for (auto const& [id, alert] : all) ids.push_back(id);
        EXPECT_EQ(currentIds(number), (std::vector<std::uint64_t>{ids[3], ids[4], ids[5]}));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto const& alert = all.at(ids[i]);
            bool const ended = i < 3;
            EXPECT_EQ(alert.acknowledgeTime.has_value(), ended) << i;
            EXPECT_EQ(alert.comment, ended && kind == ActiveType::Comment ? SYSTEM_END_COMMENT : "") << i;
            EXPECT_EQ(alert.goneTime.has_value(), i < 5) << i << ": nothing but the operator's part changes";
        }
        EXPECT_EQ(endedUpdates(), (std::vector<std::uint64_t>{ids[0], ids[1], ids[2]}));
        EXPECT_TRUE(log.contains(fmt::format("Ended 1 alert(s) of definition {} that waited for the operator", number)))
            << log.dump();
        // A restart reads what memory held.
        core = build();
        core->setAlertDefinitions({levelAlarm(number, kind)});
        EXPECT_EQ(currentIds(number), (std::vector<std::uint64_t>{ids[3], ids[4], ids[5]}));
    }
}

// A pass that ends alerts of many definitions writes one line of them all,
// and a client's toggles write no more than the limited lines a minute;
// every alert stays in the log.
TEST_F(WaitingAlertBoundsTest, APassEndingAlertsOfManyDefinitionsWritesOneLimitedLine) {
    constexpr std::uint64_t count = 30;
    constexpr int rises = 12;
    waitingLimits.perDefinition = 1;
    core = build();
    std::vector<AlertDefinition> definitions;
    for (std::uint64_t number = 1; number <= count; ++number) {
        auto definition = levelAlarm(number, ActiveType::Comment);
        definition.triggerParameters[0].tagId = "t1_0";
        definitions.push_back(definition);
    }
    core->setAlertDefinitions(definitions);
    OstrelIot::Testing::LogCapture log;
    // From the second rise on, each ends the waiting alert of every definition.
    toggle(1, rises, T0);
    EXPECT_TRUE(log.contains("Ended 30 alert(s) of 30 definitions (1 to 30) that waited for the operator"))
        << log.dump();
    EXPECT_EQ(log.count("that waited for the operator"), LogRepeatLimiter::MAX_LINES) << log.dump();
    auto const all = logged();
    EXPECT_EQ(all.size(), count * rises);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](auto const& entry) { return entry.second.comment == SYSTEM_END_COMMENT; }),
              static_cast<std::ptrdiff_t>(count * (rises - 1)));
}

// Past the byte budget the oldest gone alert of any definition ends; an
// alert whose trigger has not gone never does, however old.
TEST_F(WaitingAlertBoundsTest, PastTheByteBudgetTheOldestGoneAlertOfAnyDefinitionEnds) {
    auto const definitions =
        std::vector{levelAlarm(1, ActiveType::Acknowledgement), levelAlarm(2, ActiveType::Acknowledgement),
                    levelAlarm(3, ActiveType::Comment)};
    core->setAlertDefinitions(definitions);
    level(2, 20, T0);
    auto const one = currentAlerts->heldBytes();
    ASSERT_GT(one, 0u);
    // Room for four alerts of these texts.
    waitingLimits.bytes = 4 * one + one / 2;
    core = build();
    core->setAlertDefinitions(definitions);
    toggle(3, 1, T0 + 1s);
    toggle(1, 4, T0 + 10s);
    EXPECT_LE(currentAlerts->heldBytes(), waitingLimits.bytes);
    auto const all = logged();
    ASSERT_EQ(all.size(), 6u);
    std::vector<Alert> byAge;
    for (auto const& [id, alert] : all) byAge.push_back(alert);
    // 2's active alert, 3's gone one, then 1's four.
    EXPECT_EQ(byAge[0].definitionNumber, 2u);
    EXPECT_FALSE(byAge[0].acknowledgeTime) << "an active alert never ends so";
    EXPECT_EQ(currentIds(2), std::vector<std::uint64_t>{byAge[0].id});
    EXPECT_EQ(byAge[1].definitionNumber, 3u);
    EXPECT_TRUE(byAge[1].acknowledgeTime);
    EXPECT_EQ(byAge[1].comment, SYSTEM_END_COMMENT);
    EXPECT_TRUE(byAge[2].acknowledgeTime) << "the oldest of 1 ends next";
    EXPECT_EQ(currentIds(1), (std::vector<std::uint64_t>{byAge[3].id, byAge[4].id, byAge[5].id}));
    EXPECT_TRUE(currentIds(3).empty());
}

// A log that holds more waiting alerts than the limit (written before it,
// or under a larger one) loads within it at the next start: the newest
// stay, the older ones are ended in the log on the loop, none is lost.
TEST_F(WaitingAlertBoundsTest, AStartLoadsTheNewestWaitingAlertsAndEndsTheOlderInTheLog) {
    auto const definition = levelAlarm(1, ActiveType::Acknowledgement);
    waitingLimits.perDefinition = 1000;
    core = build();
    core->setAlertDefinitions({definition});
    toggle(1, 12, T0);
    level(1, 20, T0 + 30s);
    ASSERT_EQ(currentIds(1).size(), 13u);
    auto const before = logged();

    waitingLimits.perDefinition = 5;
    auto const loop = std::make_shared<ServiceAsioHandler>(ServiceName{"alert-notifier"});
    core.reset();
    core = build(loop);
    std::shared_ptr<void> const stopLoop(nullptr, [&](void*) { loop->stop(); });
    OstrelIot::Testing::LogCapture log;
    auto const loaded = loop->callInContextReturn<std::vector<std::uint64_t>>([&] {
        core->setAlertDefinitions({definition});
        return currentIds(1);
    });
    std::vector<std::uint64_t> ids;
    for (auto const& [id, alert] : before) ids.push_back(id);
    EXPECT_EQ(loaded, std::vector<std::uint64_t>(ids.end() - 5, ids.end()));
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            return loop->callInContextReturn<bool>([&] {
                auto const all = logged();
                return std::count_if(all.begin(), all.end(),
                                     [](auto const& entry) { return entry.second.acknowledgeTime.has_value(); }) == 8;
            });
        },
        std::chrono::seconds(30)));
    loop->stop();
    auto const after = logged();
    ASSERT_EQ(after.size(), before.size()) << "nothing is lost";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto const& alert = after.at(ids[i]);
        EXPECT_EQ(alert.acknowledgeTime.has_value(), i < 8) << i;
        EXPECT_EQ(alert.creationTime, before.at(ids[i]).creationTime);
        EXPECT_EQ(alert.goneTime, before.at(ids[i]).goneTime);
    }
    EXPECT_TRUE(log.contains("Ended 8 alert(s) of definition 1 that waited for the operator")) << log.dump();
}

// The active list is kept in its order as alerts change rather than built
// anew from every current alert: after every change it is sent as the
// store's own list orders it, whatever the kind, the type and the message
// box of the definition, and when the system ends alerts past the limit.
TEST_F(WaitingAlertBoundsTest, TheActiveListSentIsTheStoresAfterEveryChange) {
    waitingLimits.perDefinition = 2;
    core = build();
    std::vector<AlertDefinition> definitions;
    for (auto const& [kind, type, box] : {std::tuple{ActiveType::Acknowledgement, AlertType::Warning, true},
                                          std::tuple{ActiveType::AcknowledgementAndTrigger, AlertType::Alert, true},
                                          std::tuple{ActiveType::Comment, AlertType::Info, true},
                                          std::tuple{ActiveType::Acknowledgement, AlertType::Alert, false},
                                          std::tuple{ActiveType::NoAcknowledgement, AlertType::Message, true}}) {
        definitions.push_back(levelAlarm(definitions.size() + 1, kind));
        definitions.back().messageType = type;
        definitions.back().messageBox = box;
    }
    core->setAlertDefinitions(definitions);
    auto const expectSame = [&](std::string const& step) {
        if (webCalls().count("onActiveAlertsUpdated") == 0) return;
        auto const shown = [](std::vector<Alert> const& list) {
            std::string text;
            for (auto const& alert : list) {
                text += fmt::format("{}/{}:{} ", alert.definitionNumber, alert.id, static_cast<int>(alert.state));
            }
            return text;
        };
        auto const sent = lastActiveList();
        auto const stored = core->getActiveAlarms();
        EXPECT_EQ(sent, stored) << step << "\nsent:   " << shown(sent) << "\nstored: " << shown(stored);
        webCalls().clear();
    };
    auto time = T0;
    for (int round = 0; round < 4; ++round) {
        for (std::uint64_t number = 1; number <= definitions.size(); ++number) {
            time += 1s;
            level(number, 20, time);
            expectSame(fmt::format("round {}: {} rises", round, number));
        }
        for (std::uint64_t number = 1; number <= definitions.size(); number += 2) {
            time += 1s;
            level(number, 0, time);
            expectSame(fmt::format("round {}: {} falls", round, number));
        }
        auto const active = core->getActiveAlarms();
        ASSERT_FALSE(active.empty());
        auto const& oldest = active.back();
        AlertRequest const request{static_cast<std::uint32_t>(oldest.definitionNumber),
                                   static_cast<std::uint32_t>(oldest.id)};
        core->acknowledge({request}, round % 2 ? std::optional<std::string>("seen") : std::nullopt);
        expectSame(fmt::format("round {}: acknowledged", round));
        core->setGone({AlertRequest{static_cast<std::uint32_t>(active.front().definitionNumber),
                                    static_cast<std::uint32_t>(active.front().id)}});
        expectSame(fmt::format("round {}: reset", round));
    }
    // A start takes it from the log.
    core = build();
    core->setAlertDefinitions(definitions);
    time += 1s;
    level(2, 0, time);
    expectSame("after a start");
}

// A start holds each waiting alert it reads back from the log once: they
// move into the store after the start's list has gone to its receivers,
// rather than being copied into it while the list holds them too. No
// operator server listens here: its copy of the list is its own holder.
class ReadBackTest : public WaitingAlertBoundsTest {
protected:
    void SetUp() override {
        tagCache->start({});
        load({tagCache});
        core = build();
    }
};

TEST_F(ReadBackTest, AStartHoldsTheWaitingAlertsItReadsOnce) {
    if (!OstrelIot::Testing::HEAP_FIGURES) GTEST_SKIP() << "a sanitizer's heap figures say nothing";
    constexpr std::uint64_t DEFINITIONS = 20;
    constexpr int PER_DEFINITION = 100;
    std::string const text(4000, 'x');
    std::vector<AlertDefinition> definitions;
    for (std::uint64_t number = 1; number <= DEFINITIONS; ++number) {
        definitions.push_back(levelAlarm(number, ActiveType::Comment));
        definitions.back().texts = {{0, text}, {1031, text}};
        // Without a message box: the active list, which keeps a copy of each
        // waiting alert of the others for the message boxes, stays empty.
        definitions.back().messageBox = false;
    }
    core->setAlertDefinitions(definitions);
    // Each raised and gone: 2,000 alerts of 8 KiB wait for their comment.
    dao->beginBatch();
    for (std::uint64_t number = 1; number <= DEFINITIONS; ++number) {
        for (int i = 0; i < PER_DEFINITION; ++i) {
            auto const time = T0 + std::chrono::seconds(i) + std::chrono::milliseconds(number);
            ASSERT_TRUE(dao->markGone(dao->createAlert(number, time, {}), time + 1ms));
        }
    }
    dao->endBatch();
    core.reset();
    core = build();

    OstrelIot::Testing::PeakSampler peak(std::chrono::microseconds(50));
    core->setAlertDefinitions(definitions);
    auto const growth = peak.stop();
    auto const held = currentAlerts->heldBytes();
    EXPECT_EQ(currentAlerts->alertCount(), DEFINITIONS * PER_DEFINITION);
    // A page of the walk beside them, not a second copy of them all.
    EXPECT_LT(growth, held * 3 / 2) << "the start's peak took " << growth << " bytes; the store holds " << held;
}

}  // namespace
