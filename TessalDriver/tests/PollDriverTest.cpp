#include "ostrel/testing/DriverTestSupport.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <semaphore>
#include <thread>

using namespace OstrelIot::DriverTesting;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto RETRY = 100ms;

// A scripted device behind the polling base. Everything it records is
// recorded on the driver thread and read by the test under the mutex.
class FakePollDriver : public PollDriver {
public:
    explicit FakePollDriver(std::shared_ptr<IDriverLogger> logger) : PollDriver(std::move(logger)) {
        setRetryDelayForTests(RETRY);
        setTagUpdatedListener([this](TagUpdatedMessage message) {
            std::lock_guard lock(mutex);
            forwarded.push_back(std::move(message));
        });
    }

    std::string version() override { return "9.1"; }
    std::string name() override { return "fake-poll-driver"; }

    std::atomic<int> startFailures{0};
    std::atomic<bool> startThrows{false};
    std::atomic<int> connectFailures{0};
    std::atomic<bool> writeSucceeds{true};
    std::atomic<bool> registrationThrows{false};
    // Connects and writes answer later, through the outcomes kept here.
    std::atomic<bool> deferOutcomes{false};
    std::vector<std::function<void(bool)>> outcomes;
    std::function<void(FakePollDriver&)> onRead;

    mutable std::mutex mutex;
    std::vector<Clock::time_point> starts, reads;
    std::vector<std::pair<bool, Clock::time_point>> connects;  // logErrors, when
    std::vector<std::string> writes;
    int stops = 0;
    std::vector<TagUpdatedMessage> forwarded;

    template <class T>
    T read(T FakePollDriver::*member) const {
        std::lock_guard lock(mutex);
        return this->*member;
    }
    std::vector<TagUpdatedMessage> messages() const { return read(&FakePollDriver::forwarded); }
    void clearMessages() {
        std::lock_guard lock(mutex);
        forwarded.clear();
    }
    // Runs the function on the driver thread and waits for it.
    void onDriverThread(std::function<void()> work) {
        std::promise<void> done;
        post([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Holds the driver thread until `release` is ready, as a slow step would.
    void hold(std::shared_future<void> release) {
        post([release] { release.wait(); });
    }
    std::vector<std::vector<std::string>> registrations;

    using PollDriver::getPollInterval;
    using PollDriver::hasPendingWrites;
    using PollDriver::notifyTagValue;
    using PollDriver::notifyWithCurrentValue;
    using PollDriver::sendPendingWrites;
    using PollDriver::tagSlot;

protected:
    bool startAsync() override {
        if (startThrows) throw std::runtime_error("no device");
        std::lock_guard lock(mutex);
        starts.push_back(Clock::now());
        return static_cast<int>(starts.size()) > startFailures;
    }
    void stopAsync() override {
        std::lock_guard lock(mutex);
        ++stops;
    }
    void onTagDefinitionsRegistered() override {
        if (registrationThrows) throw std::length_error("Illegal variable size!");
        std::vector<std::string> ids;
        for (auto const& definition : getRegisteredTagDefinitions()) ids.push_back(definition.id);
        std::lock_guard lock(mutex);
        registrations.push_back(std::move(ids));
    }
    bool connectAsync(std::string const&, DriverParameters, bool logErrors) override {
        std::lock_guard lock(mutex);
        connects.emplace_back(logErrors, Clock::now());
        if (deferOutcomes) outcomes.push_back(deferConnectOutcome());
        return static_cast<int>(connects.size()) > connectFailures;
    }
    void readAsync() override {
        {
            std::lock_guard lock(mutex);
            reads.push_back(Clock::now());
        }
        if (onRead) onRead(*this);
    }
    bool writeAsync(std::string const& tagId, TagValue const&, std::int32_t) override {
        std::lock_guard lock(mutex);
        writes.push_back(tagId);
        if (deferOutcomes) outcomes.push_back(deferWriteOutcome());
        return writeSucceeds;
    }
};

DriverTagDefinition tag(std::string id, IOType ioType, TagType type = TagType::Numeric, std::int32_t size = 1) {
    DriverTagDefinition result;
    result.id = std::move(id);
    result.ioType = ioType;
    result.type = type;
    result.arraySize = size;
    return result;
}

TagUpdatedMessage message(std::string id, TagValue value, TagState state = TagState::OK, std::int32_t index = 0) {
    return TagUpdatedMessage{std::move(id), std::move(value), index, state, std::nullopt, false};
}

class PollDriverTest : public ::testing::Test {
protected:
    void TearDown() override { driver.stop(); }

    std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
    FakePollDriver driver{logger};
};

std::vector<Clock::duration> gaps(std::vector<Clock::time_point> const& times) {
    std::vector<Clock::duration> result;
    for (std::size_t i = 1; i < times.size(); ++i) result.push_back(times[i] - times[i - 1]);
    return result;
}

}  // namespace

TEST_F(PollDriverTest, StartIsRetriedAfterTheRetryDelayAndPollingBeginsOnlyOnceStarted) {
    EXPECT_EQ(PollDriver::RETRY_DELAY, 3000ms);
    driver.startFailures = 2;
    driver.start();
    ASSERT_TRUE(eventually([&] { return !driver.read(&FakePollDriver::reads).empty(); }));

    auto const starts = driver.read(&FakePollDriver::starts);
    ASSERT_EQ(starts.size(), 3u);
    for (auto gap : gaps(starts)) {
        EXPECT_GE(gap, RETRY);
        EXPECT_LT(gap, RETRY * 10);
    }
    EXPECT_GE(driver.read(&FakePollDriver::reads).front(), starts.back());
    EXPECT_EQ(logger->lines(), std::vector<std::string>{"info started. Version: 9.1"});
}

TEST_F(PollDriverTest, AStartThatThrowsIsLoggedAndNotRetried) {
    driver.startThrows = true;
    driver.start();
    std::this_thread::sleep_for(RETRY * 3);
    EXPECT_EQ(logger->lines(), std::vector<std::string>{"info couldn't start: no device"});
    EXPECT_TRUE(driver.read(&FakePollDriver::reads).empty());
}

TEST_F(PollDriverTest, AFailingConnectionIsLoggedOnceAndRetriedUntilItConnects) {
    driver.connectFailures = 3;
    driver.start();
    driver.addConnections({{"A", {{"ip", "10.0.0.1"}}}});
    ASSERT_TRUE(eventually([&] { return logger->count("info Connected with A") == 1; }));

    auto const connects = driver.read(&FakePollDriver::connects);
    ASSERT_EQ(connects.size(), 4u);
    EXPECT_TRUE(connects[0].first);
    for (std::size_t i = 1; i < connects.size(); ++i) {
        EXPECT_FALSE(connects[i].first);
        EXPECT_GE(connects[i].second - connects[i - 1].second, RETRY);
    }
    EXPECT_EQ(logger->count("error Couldn't connect with A. Will retry every 100 ms"), 1u);

    // A lost connection is tried again at once, before the call returns.
    driver.onDriverThread([&] { driver.onConnectionLost("A"); });
    EXPECT_EQ(driver.read(&FakePollDriver::connects).size(), 5u);
    EXPECT_EQ(logger->count("error lost connection A"), 1u);
}

// A device away for a long outage (24 retry delays) is tried again at the
// same pace to its end, whether one connection or the whole driver was
// lost: a pause that grew with the outage would keep the device waiting
// long after its return. The pace of the last attempts is compared with
// that of the first ones, not with a clock, so that a loaded machine,
// which makes them all late alike, cannot fail it.
TEST_F(PollDriverTest, ADeviceAwayForALongOutageIsTriedAtTheSamePaceToItsEnd) {
    constexpr std::size_t FAILED = 24;
    constexpr std::size_t COMPARED = 8;
    auto const median = [](std::vector<Clock::duration> gaps) {
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        return gaps[gaps.size() / 2];
    };
    driver.start();
    driver.addConnections({{"A", {{"ip", "10.0.0.1"}}}});
    ASSERT_TRUE(eventually([&] { return logger->count("info Connected with A") == 1; }));
    ASSERT_TRUE(eventually([&] { return !driver.read(&FakePollDriver::starts).empty(); }));

    struct Outage {
        char const* lost;
        std::function<void()> lose;
        std::function<std::vector<Clock::time_point>()> attempts;
        std::function<bool()> back;
    };
    std::vector<Outage> const outages{
        {"one connection",
         [&] {
             driver.connectFailures = static_cast<int>(driver.read(&FakePollDriver::connects).size() + FAILED);
             driver.onDriverThread([&] { driver.onConnectionLost("A"); });
         },
         [&] {
             std::vector<Clock::time_point> times;
             for (auto const& [logErrors, at] : driver.read(&FakePollDriver::connects)) times.push_back(at);
             return times;
         },
         [&] { return logger->count("info Connected with A") == 2; }},
        {"the whole driver",
         [&] {
             driver.startFailures = static_cast<int>(driver.read(&FakePollDriver::starts).size() + FAILED);
             driver.onDriverThread([&] { driver.onAllConnectionsLost(); });
         },
         [&] { return driver.read(&FakePollDriver::starts); },
         [&] { return logger->count("info started. Version: 9.1") == 2; }},
    };
    for (auto const& outage : outages) {
        SCOPED_TRACE(std::string("lost: ") + outage.lost);
        // A link that outlived the delay: the loss is followed at once.
        auto const linked = Clock::now();
        ASSERT_TRUE(eventually([&] { return Clock::now() - linked > 2 * RETRY; }));
        auto const before = outage.attempts().size();
        outage.lose();
        // Sound, it takes 24 delays (2.4 s); a pause that doubled would take
        // hours, one that grew by a delay each time half a minute.
        ASSERT_TRUE(eventually(outage.back, 30s)) << fmt::format("{}", logger->lines());
        auto const all = outage.attempts();
        ASSERT_EQ(all.size(), before + FAILED + 1);
        std::vector<Clock::time_point> const attempts(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        auto const between = gaps(attempts);
        for (std::size_t i = 0; i < between.size(); ++i) EXPECT_GE(between[i], RETRY) << "gap " << i;
        std::vector<Clock::duration> const first(between.begin() + 1, between.begin() + 1 + COMPARED);
        std::vector<Clock::duration> const last(between.end() - COMPARED, between.end());
        EXPECT_LT(median(last), 2 * median(first))
            << "first " << std::chrono::duration_cast<std::chrono::milliseconds>(median(first)).count()
            << " ms, last " << std::chrono::duration_cast<std::chrono::milliseconds>(median(last)).count() << " ms";
    }
}

// A device that takes the connection but drops it at once: a link lost
// again within the retry delay of its reconnect is made again only after
// the delay, said once, and so on until a link outlives the delay.
TEST_F(PollDriverTest, AConnectionLostRightAfterItsReconnectIsMadeAgainOnlyAfterTheRetryDelay) {
    // Long enough that a loaded machine never takes it between a connect
    // and the loss the test reports right after it.
    constexpr auto delay = 1000ms;
    driver.setRetryDelayForTests(delay);
    driver.start();
    driver.addConnections({{"A", {{"ip", "10.0.0.1"}}}});
    ASSERT_TRUE(eventually([&] { return logger->count("info Connected with A") == 1; }));
    auto const lose = [&] { driver.onDriverThread([&] { driver.onConnectionLost("A"); }); };
    auto const connects = [&] { return driver.read(&FakePollDriver::connects); };
    lose();
    ASSERT_EQ(connects().size(), 2u) << "at once after the first link";

    for (std::size_t made = 3; made <= 4; ++made) {
        lose();
        EXPECT_EQ(connects().size(), made - 1) << "not at once";
        ASSERT_TRUE(eventually([&] { return connects().size() == made; }));
        auto const all = connects();
        EXPECT_GE(all[made - 1].second - all[made - 2].second, delay);
    }
    EXPECT_EQ(logger->count("info lost A again right after its reconnect: reconnects every 1000 ms"), 1u);

    // A link that outlives the delay is made again at once after its loss.
    std::this_thread::sleep_for(delay);
    lose();
    EXPECT_EQ(connects().size(), 5u);
}

// A driver whose connects and writes run elsewhere reports their outcomes
// later: PollDriver ignores the hooks' answers and takes the outcomes as
// their answers, except that of an attempt no longer current.
TEST_F(PollDriverTest, OutcomesReportedLaterAreTheAnswersOfTheirConnectsAndWrites) {
    driver.deferOutcomes = true;
    driver.start();
    driver.addTagDefinitions({tag("out", IOType::Output), tag("bi", IOType::BiDir)});
    driver.addConnections({{"A", {}}});
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::outcomes).size() == 1; }));
    auto const take = [&] {
        std::lock_guard lock(driver.mutex);
        auto outcome = driver.outcomes.front();
        driver.outcomes.erase(driver.outcomes.begin());
        return outcome;
    };
    driver.onDriverThread([] {});
    EXPECT_EQ(logger->count("info Connected with A"), 0u) << "the hook's answer is not taken";

    driver.onDriverThread([&] { take()(false); });
    EXPECT_EQ(logger->count("error Couldn't connect with A. Will retry every 100 ms"), 1u);
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::outcomes).size() == 1; }));
    auto const second = take();
    // A new attempt (a lost connection) supersedes the one still out.
    driver.onDriverThread([&] { driver.onConnectionLost("A"); });
    ASSERT_EQ(driver.read(&FakePollDriver::outcomes).size(), 1u);
    driver.onDriverThread([&] { second(true); });
    EXPECT_EQ(logger->count("info Connected with A"), 0u) << "an outcome of an old attempt";
    driver.onDriverThread([&] { take()(true); });
    EXPECT_EQ(logger->count("info Connected with A"), 1u);

    driver.clearMessages();
    driver.write("out", TagValue(2.0), 0);
    driver.write("bi", TagValue(3.0), 0);
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::outcomes).size() == 2; }));
    EXPECT_TRUE(driver.messages().empty()) << "nothing before the outcomes";
    auto const out = take();
    auto const bi = take();
    driver.onDriverThread([&] {
        out(true);
        bi(false);
    });
    auto const sent = driver.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tagId, "out");
    EXPECT_EQ(sent[0].value.getNumber(), 2.0);
    EXPECT_FALSE(sent[0].repeated);
    EXPECT_EQ(sent[1].tagId, "bi");
    EXPECT_TRUE(sent[1].repeated);
}

// A write whose outcome never comes (its device's thread ended with the
// stop) is answered as failed by the stop, not dropped without a word; an
// outcome that still comes later changes nothing.
TEST_F(PollDriverTest, AWriteLeftWithoutOutcomeByTheStopIsAnsweredAsFailed) {
    driver.start();
    driver.addTagDefinitions({tag("out", IOType::Output)});
    ASSERT_TRUE(eventually([&] { return !driver.read(&FakePollDriver::starts).empty(); }));
    driver.onDriverThread([&] { driver.notifyTagValue(driver.tagSlot("out"), TagValue(1.0)); });
    driver.deferOutcomes = true;
    driver.write("out", TagValue(2.0), 0);
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::outcomes).size() == 1; }));
    driver.clearMessages();

    driver.stop();
    EXPECT_EQ(logger->count("error Couldn't write tag out. The driver stopped before the device answered"), 1u);
    auto const sent = driver.messages();
    auto const answer = std::find_if(sent.begin(), sent.end(), [](TagUpdatedMessage const& sent) {
        return sent.tagId == "out" && sent.repeated && sent.value.isNumber && sent.value.getNumber() == 1.0;
    });
    EXPECT_NE(answer, sent.end()) << "the tag's value before the write, sent again";

    driver.clearMessages();
    driver.start();
    driver.onDriverThread([&] { driver.read(&FakePollDriver::outcomes).front()(true); });
    auto const late = driver.messages();
    EXPECT_TRUE(std::none_of(late.begin(), late.end(), [](TagUpdatedMessage const& sent) {
        return sent.tagId == "out" && sent.value.isNumber && sent.value.getNumber() == 2.0;
    })) << "a late outcome of the write answered by the stop";
}

// Each set is taken by the driver thread before the next is made (its first
// attempt, with errors logged, is the sign), so that each would start a
// chain of its own. One chain's attempts are a retry delay apart at least,
// however late its timers: four chains would put some attempts closer.
TEST_F(PollDriverTest, RepeatedConnectionSetsDoNotMultiplyTheRetries) {
    driver.connectFailures = 1000;
    driver.start();
    auto const attempts = [&](bool logErrors) {
        std::vector<Clock::time_point> times;
        for (auto const& [logged, at] : driver.read(&FakePollDriver::connects)) {
            if (logged == logErrors) times.push_back(at);
        }
        return times;
    };
    for (std::size_t set = 1; set <= 4; ++set) {
        driver.addConnections({{"A", {}}});
        ASSERT_TRUE(eventually([&] { return attempts(true).size() == set; })) << "set " << set;
    }
    auto const lastSet = attempts(true).back();
    auto const retriesAfter = [&] {
        auto retries = attempts(false);
        std::erase_if(retries, [&](Clock::time_point at) { return at < lastSet; });
        return retries;
    };
    ASSERT_TRUE(eventually([&] { return retriesAfter().size() >= 6; }));
    auto const retries = retriesAfter();
    EXPECT_GE(retries.front() - lastSet, RETRY);
    for (std::size_t i = 1; i < retries.size(); ++i) {
        EXPECT_GE(retries[i] - retries[i - 1], RETRY) << "retry " << i;
    }
}

TEST_F(PollDriverTest, TheChangeFilterPassesChangedValuesOrStatesOnly) {
    struct Case {
        TagUpdatedMessage sent;
        bool passes;
    };
    double const nan = std::nan("");
    std::vector<Case> const cases{
        {message("n", TagValue(1.0)), true},
        {message("n", TagValue(1.0)), false},
        {message("n", TagValue(1.0), TagState::COMMUNICATION_ERROR), true},
        {message("n", TagValue(1.0), TagState::OK), true},
        {message("n", TagValue(nan)), true},
        {message("n", TagValue(nan)), false},  // a device that keeps reporting NaN has not changed
        {message("n", TagValue(0.0)), true},
        {message("n", TagValue(-0.0)), false},
        {message("n", TagValue(true)), true},  // another kind
        {message("n", TagValue(1.0)), true},
        {message("n", TagValue("1")), true},
        {message("n", TagValue("1")), false},
        {message("n", TagValue(1.0), TagState::OK, 1), true},  // another element
        {message("a", TagValue(std::vector<double>{})), true},
        {message("a", TagValue(std::vector<double>{})), false},
        {message("a", TagValue(std::vector<double>{1, 2})), true},
        {message("a", TagValue(std::vector<double>{1, 2})), false},
        {message("a", TagValue(std::vector<double>{nan, 2})), true},
        {message("a", TagValue(std::vector<double>{nan, 2})), false},
        {message("a", TagValue(std::vector<double>{nan, 3})), true},
        {message("a", TagValue(std::vector<bool>{true, false})), true},
        {message("busy", TagValue(), TagState::DRIVER_BUSY), false},  // nothing new at all
        {message("busy2", TagValue(2.0), TagState::DRIVER_BUSY), true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        driver.clearMessages();
        driver.notifyTagUpdatedListeners(cases[i].sent);
        EXPECT_EQ(driver.messages().size(), cases[i].passes ? 1u : 0u) << "case " << i;
    }
}

// A registration the driver cannot take leaves nothing read: every tag,
// every element of an array, shows the error, not its last value as OK.
TEST_F(PollDriverTest, ARegistrationThatFailsShowsEveryTagInErrorRatherThanItsLastValue) {
    driver.start();
    driver.addTagDefinitions({tag("x", IOType::Input), tag("pair", IOType::Input, TagType::Numeric, 2)});
    driver.registerTagDefinitions({"x", "pair"});
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::registrations).size() == 1; }));
    driver.onDriverThread([&] {
        driver.notifyTagValue(driver.tagSlot("x"), TagValue(5.0));
        driver.notifyTagValue(driver.tagSlot("pair"), TagValue(std::vector<double>{1.0, 2.0}));
    });

    driver.clearMessages();
    driver.registrationThrows = true;
    driver.registerTagDefinitions({"x", "pair"});
    auto const failed = [&](std::string const& id, std::int32_t index) {
        auto const sent = driver.messages();
        return std::ranges::any_of(sent, [&](TagUpdatedMessage const& message) {
            return message.tagId == id && message.index == index && message.state == TagState::COMMUNICATION_ERROR;
        });
    };
    // An array's error message holds the whole array: one is enough.
    ASSERT_TRUE(eventually([&] { return failed("x", 0) && failed("pair", 0); }));
    auto const sent = driver.messages();
    auto const pair = std::ranges::find(sent, std::string("pair"), &TagUpdatedMessage::tagId);
    ASSERT_TRUE(pair->value.isNumberArray);
    EXPECT_EQ(pair->value.getNumberArray(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(logger->count("error couldn't register tag definitions: Illegal variable size!"), 1u);
}

TEST_F(PollDriverTest, ASlotReportsThroughTheSameFilterAndMessagesCarryTheTagsPosition) {
    driver.start();
    driver.addTagDefinitions({tag("x", IOType::Input), tag("y", IOType::Input)});
    driver.onDriverThread([&] {
        auto const slot = driver.tagSlot("y");
        driver.notifyTagUpdatedListeners(message("y", TagValue(1.0)));
        driver.notifyTagValue(slot, TagValue(1.0));  // what the id path saw
        driver.notifyTagValue(slot, TagValue(2.0));
        driver.notifyTagValue(slot, TagValue(2.0), TagState::COMMUNICATION_ERROR);
        driver.notifyTagUpdatedListeners(message("y", TagValue(2.0), TagState::COMMUNICATION_ERROR));
        driver.notifyTagUpdatedListeners(message("unknown", TagValue(1.0)));
    });
    auto sent = driver.messages();
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].tagId, "y") << i;
        EXPECT_EQ(sent[i].position, 1u) << i;
        EXPECT_EQ(sent[i].index, 0) << i;
        EXPECT_FALSE(sent[i].timestamp.has_value()) << i;
        EXPECT_FALSE(sent[i].repeated) << i;
    }
    EXPECT_EQ(sent[1].value.getNumber(), 2.0);
    EXPECT_EQ(sent[2].state, TagState::COMMUNICATION_ERROR);
    EXPECT_EQ(sent[3].tagId, "unknown");
    EXPECT_EQ(sent[3].position, TagUpdatedMessage::NO_POSITION);

    // New definitions move the tag; a slot taken before stays good. A time
    // stamp given goes with the message.
    driver.clearMessages();
    driver.addTagDefinitions({tag("y", IOType::Input)});
    driver.onDriverThread([&] {
        driver.notifyTagValue(driver.tagSlot("y"), TagValue(3.0), TagState::OK, 1'700'000'000'123);
        driver.notifyTagUpdatedListeners(message("x", TagValue(3.0)));
    });
    sent = driver.messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].position, 0u);
    EXPECT_EQ(sent[0].value.getNumber(), 3.0);
    EXPECT_EQ(sent[0].timestamp, 1'700'000'000'123);
    EXPECT_EQ(sent[1].position, TagUpdatedMessage::NO_POSITION);
}

TEST_F(PollDriverTest, WritesAreRefusedForInputTagsAndEchoedForOutputTags) {
    driver.start();
    driver.addTagDefinitions({tag("in", IOType::Input), tag("out", IOType::Output), tag("bi", IOType::BiDir)});
    driver.onDriverThread([&] { driver.notifyTagUpdatedListeners(message("in", TagValue(7.0))); });
    driver.clearMessages();

    driver.write("in", TagValue(1.0), 0);
    driver.write("unknown", TagValue(1.0), 0);
    driver.write("out", TagValue(2.0), 0);
    driver.write("bi", TagValue(3.0), 0);
    driver.onDriverThread([] {});
    driver.writeSucceeds = false;
    driver.write("bi", TagValue(4.0), 0);
    driver.onDriverThread([] {});

    EXPECT_EQ(driver.read(&FakePollDriver::writes), (std::vector<std::string>{"out", "bi", "bi"}));
    auto const sent = driver.messages();
    ASSERT_EQ(sent.size(), 4u);
    // Refused: the last value with its state, marked as a repetition.
    EXPECT_EQ(sent[0].tagId, "in");
    EXPECT_EQ(sent[0].value.getNumber(), 7.0);
    EXPECT_EQ(sent[0].state, TagState::OK);
    EXPECT_TRUE(sent[0].repeated);
    // Without a definition: no value and a communication error.
    EXPECT_EQ(sent[1].tagId, "unknown");
    EXPECT_FALSE(sent[1].value.hasKind());
    EXPECT_EQ(sent[1].state, TagState::COMMUNICATION_ERROR);
    // An Output tag is never read back: the written value is its value.
    EXPECT_EQ(sent[2].tagId, "out");
    EXPECT_EQ(sent[2].value.getNumber(), 2.0);
    EXPECT_EQ(sent[2].state, TagState::OK);
    EXPECT_FALSE(sent[2].repeated);
    // A failed write repeats the last value of the BiDir tag; none yet:
    // the error placeholder of a Numeric tag.
    EXPECT_EQ(sent[3].tagId, "bi");
    EXPECT_TRUE(sent[3].repeated);
    EXPECT_EQ(sent[3].state, TagState::COMMUNICATION_ERROR);
    ASSERT_TRUE(sent[3].value.isNumber);
    EXPECT_EQ(sent[3].value.getNumber(), 0.0);
}

// A driver that reads for long sends the writes queued meanwhile between two
// of its requests, in the order they came; a write queued after another step
// (new definitions here) waits for that step instead of overtaking it.
TEST_F(PollDriverTest, WritesSentBetweenReadsKeepTheirOrderAndNeverOvertakeAStepQueuedBeforeThem) {
    std::atomic<bool> holdNext{false};
    std::binary_semaphore held{0}, released{0};
    driver.onRead = [&](FakePollDriver& self) {
        if (!holdNext.exchange(false)) return;
        held.release();
        released.acquire();
        // The next request of the cycle would follow here.
        if (self.hasPendingWrites()) self.sendPendingWrites();
        std::lock_guard lock(self.mutex);
        self.writes.emplace_back("cycle ends");
    };
    driver.start();
    driver.addTagDefinitions({tag("a", IOType::BiDir), tag("b", IOType::BiDir)});
    driver.onDriverThread([] {});

    holdNext = true;
    ASSERT_TRUE(held.try_acquire_for(10s)) << "no read cycle began";
    driver.write("b", TagValue(1.0), 0);
    driver.write("a", TagValue(2.0), 0);
    driver.write("b", TagValue(3.0), 0);
    released.release();
    // Anything posted before the cycle ends would hold the writes back.
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::writes).size() == 4; }));
    driver.onDriverThread([] {});
    EXPECT_EQ(driver.read(&FakePollDriver::writes), (std::vector<std::string>{"b", "a", "b", "cycle ends"}));

    holdNext = true;
    ASSERT_TRUE(held.try_acquire_for(10s)) << "no read cycle began";
    driver.addTagDefinitions({tag("a", IOType::BiDir), tag("b", IOType::BiDir), tag("late", IOType::BiDir)});
    driver.write("late", TagValue(4.0), 0);
    released.release();
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::writes).size() == 6; }));
    driver.onDriverThread([] {});
    EXPECT_EQ(driver.read(&FakePollDriver::writes),
              (std::vector<std::string>{"b", "a", "b", "cycle ends", "cycle ends", "late"}));
}

// Reports of the whole tag (an array, an error) and of single elements: the
// filter holds what the bridge shows, and a refused write repeats it.
TEST_F(PollDriverTest, AWholeTagReportSupersedesItsElementsAndIsWhatARefusedWriteRepeats) {
    driver.start();
    driver.addTagDefinitions({tag("arr", IOType::Input, TagType::Numeric, 3)});
    auto const array = [](std::vector<double> values) { return TagValue(std::move(values)); };
    struct Step {
        std::function<void()> act;
        // What reaches the listener: value (no kind for none), state, repeated.
        std::vector<std::tuple<std::string, TagState, bool>> forwarded;
    };
    auto const report = [&](TagValue value, TagState state, std::int32_t index) {
        return [&, value, state, index] { driver.notifyTagUpdatedListeners(message("arr", value, state, index)); };
    };
    auto const refuse = [&](std::int32_t index) { return [&, index] { driver.write("arr", TagValue(9.0), index); }; };
    auto const describe = [](TagValue const& value) -> std::string {
        if (value.isNumberArray) return fmt::format("[{}]", fmt::join(value.getNumberArray(), ","));
        if (value.isNumber) return fmt::format("{}", value.getNumber());
        return "none";
    };
    std::vector<Step> const steps{
        // Nothing known yet: the element's error placeholder, as a lost
        // device shows (without a value the screen would show none).
        {refuse(2), {{"0", TagState::COMMUNICATION_ERROR, true}}},
        {report(array({1, 2, 3}), TagState::OK, 0), {{"[1,2,3]", TagState::OK, false}}},
        {refuse(2), {{"[1,2,3]", TagState::OK, true}}},
        {refuse(0), {{"[1,2,3]", TagState::OK, true}}},
        // A placeholder array for every index is one report of the whole tag.
        {report(array({0, 0, 0}), TagState::COMMUNICATION_ERROR, 1),
         {{"[0,0,0]", TagState::COMMUNICATION_ERROR, false}}},
        {report(array({0, 0, 0}), TagState::COMMUNICATION_ERROR, 2), {}},
        {refuse(2), {{"[0,0,0]", TagState::COMMUNICATION_ERROR, true}}},
        {report(array({1, 2, 3}), TagState::OK, 0), {{"[1,2,3]", TagState::OK, false}}},
        // An element reported on its own is repeated as itself...
        {report(TagValue(5.0), TagState::OK, 1), {{"5", TagState::OK, false}}},
        {refuse(1), {{"5", TagState::OK, true}}},
        // ...until the tag is reported whole again, here with an error.
        {report(TagValue(0.0), TagState::COMMUNICATION_ERROR, 0), {{"0", TagState::COMMUNICATION_ERROR, false}}},
        {refuse(1), {{"0", TagState::COMMUNICATION_ERROR, true}}},
        {report(TagValue(5.0), TagState::OK, 1), {{"5", TagState::OK, false}}},
        {report(array({1, 2, 3}), TagState::OK, 0), {{"[1,2,3]", TagState::OK, false}}},
        {report(array({1, 2, 3}), TagState::OK, 0), {}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        driver.clearMessages();
        driver.onDriverThread(steps[i].act);
        driver.onDriverThread([] {});  // the queued write step has run
        std::vector<std::tuple<std::string, TagState, bool>> forwarded;
        for (auto const& sent : driver.messages())
            forwarded.emplace_back(describe(sent.value), sent.state, sent.repeated);
        EXPECT_EQ(forwarded, steps[i].forwarded) << "step " << i;
    }
    EXPECT_TRUE(driver.read(&FakePollDriver::writes).empty());
}

TEST_F(PollDriverTest, PollIntervalIsALeadingNumberWith250AsDefault) {
    struct Case {
        std::optional<std::string> text;
        std::int32_t interval;
    };
    for (auto const& [text, interval] : std::vector<Case>{
             {"300ms", 300}, {std::nullopt, 250}, {"abc", 250}, {"99999999999", 250}, {" 42", 42}, {"0", 0}}) {
        DriverParameters parameters;
        if (text) parameters["PollInterval"] = *text;
        driver.setParameters(parameters);
        EXPECT_EQ(driver.getPollInterval(), interval) << text.value_or("(missing)");
    }
}

// The period runs from the start of one read to the start of the next: a
// read that takes half of it does not stretch it. The bounds leave the timer
// half a period to be late on a loaded machine; a pause of a whole period
// after each read gives gaps of 450 ms.
TEST_F(PollDriverTest, ReadsFollowEachOtherAtThePollInterval) {
    driver.setParameters({{"PollInterval", "300ms"}});
    // A slow device.
    driver.onRead = [](FakePollDriver&) { std::this_thread::sleep_for(150ms); };
    driver.start();
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::reads).size() >= 8; }));
    // A read never follows the last before that one ended; a period counted
    // from the end of a read instead of its start would part every two by
    // 450 ms or more. A loaded machine only runs reads later, so the
    // smallest gap is the one that shows the period.
    auto const seen = gaps(driver.read(&FakePollDriver::reads));
    for (auto gap : seen) EXPECT_GE(gap, 150ms);
    EXPECT_LT(*std::min_element(seen.begin(), seen.end()), 450ms);
}

// A cycle far longer than the period is not made up for by reads in a burst
// after it: the next read follows at once, the one after a period later.
// A timer never fires before its time, so however late the machine runs
// the reads, no more than three can start within 250 ms of the slow
// cycle's end (at once, a period later, two periods later); catching up
// the five missed periods would start at least five there.
TEST_F(PollDriverTest, ACycleLongerThanThePeriodIsNotCaughtUpWithABurstOfReads) {
    driver.setParameters({{"PollInterval", "100"}});
    std::atomic<int> cycle{0};
    std::atomic<Clock::rep> slowEnd{0};
    // The reads use the locals above: the driver's thread ends before they
    // do, whichever way the test ends.
    struct StopFirst {
        FakePollDriver& driver;
        ~StopFirst() { driver.stop(); }
    } const stopFirst{driver};
    driver.onRead = [&](FakePollDriver&) {
        // A slow device, once: five periods for one cycle.
        if (cycle++ != 2) return;
        std::this_thread::sleep_for(500ms);
        slowEnd = Clock::now().time_since_epoch().count();
    };
    driver.start();
    auto const windowEnd = [&] { return Clock::time_point(Clock::duration(slowEnd.load())) + 250ms; };
    ASSERT_TRUE(eventually([&] {
        auto const reads = driver.read(&FakePollDriver::reads);
        return slowEnd.load() != 0 && !reads.empty() && reads.back() > windowEnd();
    }));
    auto const reads = driver.read(&FakePollDriver::reads);
    auto const end = Clock::time_point(Clock::duration(slowEnd.load()));
    auto const inWindow = std::count_if(reads.begin(), reads.end(),
                                        [&](Clock::time_point read) { return read >= end && read <= windowEnd(); });
    EXPECT_LE(inWindow, 3) << "reads right after the slow cycle: a burst";
}

// One chain's reads, however late its timers, keep this pace: each read is
// due after the read before it has begun (a read overdue runs at once and
// the period starts again from it), and each a period after the due time
// before it at least; so the fourth read after any read comes three periods
// after it at least. Two chains would read twice as often.
TEST_F(PollDriverTest, EveryStartRunsExactlyOnePollChain) {
    constexpr auto interval = 50ms;
    driver.setParameters({{"PollInterval", "50"}});
    int lostOnce = 0;
    driver.onRead = [&](FakePollDriver& self) {
        // The device drops once: the driver restarts itself from within a read.
        if (lostOnce++ == 2) self.onAllConnectionsLost();
    };
    auto runUntilRead = [&](std::size_t reads) {
        driver.start();
        ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::reads).size() >= reads; }));
    };
    runUntilRead(5);
    driver.stop();
    runUntilRead(7);
    driver.stop();
    runUntilRead(9);
    auto const starts = driver.read(&FakePollDriver::starts);
    ASSERT_EQ(starts.size(), 4u);
    auto const readsOfTheLastStart = [&] {
        auto reads = driver.read(&FakePollDriver::reads);
        std::erase_if(reads, [&](Clock::time_point at) { return at < starts.back(); });
        return reads;
    };
    ASSERT_TRUE(eventually([&] { return readsOfTheLastStart().size() >= 10; }));
    auto const reads = readsOfTheLastStart();
    for (std::size_t i = 4; i < reads.size(); ++i) {
        EXPECT_GE(reads[i] - reads[i - 4], 3 * interval) << "reads " << i - 4 << " to " << i;
    }
    EXPECT_EQ(driver.read(&FakePollDriver::stops), 3);
}

// Whether a loss restarts the driver at once shows inside the read that
// reports it: the restart runs before onAllConnectionsLost returns.
TEST_F(PollDriverTest, ADeviceLostAgainRightAfterItsRestartIsStartedAgainAtTheRetryDelay) {
    driver.setParameters({{"PollInterval", "10"}});
    std::mutex mutex;
    std::vector<bool> restartedAtOnce;
    std::atomic<bool> losing{true};
    // The reads use the locals above: the driver's thread ends before they
    // do, whichever way the test ends.
    struct StopFirst {
        FakePollDriver& driver;
        ~StopFirst() { driver.stop(); }
    } const stopFirst{driver};
    driver.onRead = [&](FakePollDriver& self) {
        if (!losing) return;
        auto const before = self.read(&FakePollDriver::starts).size();
        self.onAllConnectionsLost();
        std::lock_guard lock(mutex);
        restartedAtOnce.push_back(self.read(&FakePollDriver::starts).size() > before);
    };
    auto const losses = [&] {
        std::lock_guard lock(mutex);
        return restartedAtOnce;
    };
    driver.start();
    ASSERT_TRUE(eventually([&] { return losses().size() >= 4; }));
    losing = false;
    // A start after this point comes after any read still losing has ended.
    auto const startsThen = driver.read(&FakePollDriver::starts).size();
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::starts).size() > startsThen; }));
    // The first loss restarts at once; every later one waits for the delay.
    auto const seen = losses();
    EXPECT_TRUE(seen[0]);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i]) << i;
    auto const starts = driver.read(&FakePollDriver::starts);
    for (std::size_t i = 2; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], RETRY) << i;
    EXPECT_EQ(logger->count("info lost again right after its restart: starts again every 100 ms"), 1u);

    // A run that outlives the delay is restarted at once when it is lost.
    auto const lastStart = starts.back();
    ASSERT_TRUE(eventually([&] { return Clock::now() - lastStart > 2 * RETRY; }));
    losing = true;
    ASSERT_TRUE(eventually([&] { return losses().size() > seen.size(); }));
    losing = false;
    EXPECT_TRUE(losses()[seen.size()]);
}

TEST_F(PollDriverTest, LostDevicesAndStopReportPlaceholdersThroughTheFilter) {
    driver.start();
    driver.addTagDefinitions({tag("n", IOType::BiDir), tag("arr", IOType::BiDir, TagType::Boolean, 2)});
    driver.onDriverThread([&] { driver.notifyTagUpdatedListeners(message("n", TagValue(5.0))); });
    driver.clearMessages();

    driver.onDriverThread([&] { driver.onAllConnectionsLost(); });
    auto sent = driver.messages();
    // arr: the whole array, once: its placeholder for index 1 is the same
    // report of the whole tag again. n: 0.0.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].tagId, "arr");
    EXPECT_EQ(sent[0].value.getBoolArray(), (std::vector<bool>{false, false}));
    EXPECT_EQ(sent[0].state, TagState::COMMUNICATION_ERROR);
    EXPECT_EQ(sent[1].tagId, "n");
    EXPECT_EQ(sent[1].value.getNumber(), 0.0);
    EXPECT_EQ(sent[1].state, TagState::COMMUNICATION_ERROR);

    // The same placeholders again are no change.
    driver.clearMessages();
    driver.stop();
    EXPECT_TRUE(driver.messages().empty());
}

// A driver that links to its device as a whole (its start is what reaches
// the device; it has no connections of its own): its Output tags are OK
// without a value once it has started, and so is one registered while it
// runs; a written value stays; a lost device gives them the error
// placeholder until the restart that follows makes them OK again.
TEST_F(PollDriverTest, TheOutputTagsOfADriverThatLinksAsAWholeAreOkWithoutAValueWhileItRuns) {
    auto const last = [&](std::string const& id, std::int32_t index) -> std::optional<TagUpdatedMessage> {
        std::optional<TagUpdatedMessage> found;
        for (auto const& sent : driver.messages()) {
            if (sent.tagId == id && sent.index == index) found = sent;
        }
        return found;
    };
    auto const okWithoutValue = [&](std::string const& id, std::int32_t index = 0) {
        auto const sent = last(id, index);
        return sent && sent->state == TagState::OK && !sent->value.hasKind();
    };
    driver.startFailures = std::numeric_limits<int>::max();
    driver.addTagDefinitions({tag("out", IOType::Output, TagType::Numeric, 2), tag("in", IOType::Input),
                              tag("later", IOType::Output, TagType::Boolean)});
    driver.registerTagDefinitions({"out", "in"});
    driver.start();
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::starts).size() >= 2; }));
    // Not started: the device was not reached, nothing is said.
    EXPECT_TRUE(driver.messages().empty());

    driver.startFailures = 0;
    ASSERT_TRUE(eventually([&] { return okWithoutValue("out", 0) && okWithoutValue("out", 1); }));
    EXPECT_FALSE(last("in", 0).has_value()) << "a tag that is read waits for its value";
    EXPECT_FALSE(last("later", 0).has_value()) << "not registered";

    driver.registerTagDefinitions({"out", "in", "later"});
    ASSERT_TRUE(eventually([&] { return okWithoutValue("later"); }));
    driver.write("out", TagValue(2.0), 1);
    ASSERT_TRUE(eventually([&] {
        auto const sent = last("out", 1);
        return sent && sent->state == TagState::OK && sent->value.isNumber && sent->value.getNumber() == 2.0;
    }));
    // Registered again while it runs: a written element keeps its value.
    driver.registerTagDefinitions({"out", "in", "later"});
    driver.onDriverThread([] {});
    ASSERT_TRUE(last("out", 1)->value.isNumber);

    // Lost: the placeholders (the whole tag at once), then the restart.
    driver.startFailures = std::numeric_limits<int>::max();
    driver.onDriverThread([&] { driver.onAllConnectionsLost(); });
    auto const lost = driver.messages();
    EXPECT_TRUE(std::any_of(lost.begin(), lost.end(), [](TagUpdatedMessage const& sent) {
        return sent.tagId == "out" && sent.state == TagState::COMMUNICATION_ERROR;
    }));
    driver.clearMessages();
    driver.startFailures = 0;
    ASSERT_TRUE(
        eventually([&] { return okWithoutValue("out", 0) && okWithoutValue("out", 1) && okWithoutValue("later"); }));
}

DriverWrite writeOf(std::string tagId, TagValue value, OstrelIot::WriterLane writer) {
    return DriverWrite{std::move(tagId), std::move(value), 0, writer};
}

// While the driver thread is held up, writes wait in the driver's queue: a
// writer at most its share, all of them at most the bound, and each further
// write is refused with a line instead of growing the queue, and its writer
// is told. The queued writes go out once the thread runs.
TEST_F(PollDriverTest, WritesPastAWritersShareOrTheQueuesBoundAreRefusedWithALine) {
    driver.addTagDefinitions({tag("t", IOType::BiDir)});
    // Not started: nothing takes the writes yet.
    for (std::size_t i = 0; i < PollDriverWriteQueue::MAX_WRITES_PER_WRITER + 5; ++i) {
        driver.write("t", TagValue(static_cast<double>(i)), 0);
    }
    EXPECT_EQ(logger->count("warning write of \"t\" refused: the queue of writes is full"), 5u);
    // Other writers still find room, each up to its share, until the queue
    // holds its bound.
    std::size_t queued = PollDriverWriteQueue::MAX_WRITES_PER_WRITER;
    for (std::uint64_t session = 1; queued < PollDriverWriteQueue::MAX_WRITES; ++session) {
        for (std::size_t i = 0; i < PollDriverWriteQueue::MAX_WRITES_PER_WRITER; ++i, ++queued) {
            ASSERT_TRUE(driver.write({writeOf("t", TagValue(1.0), {1, session})}));
        }
    }
    EXPECT_FALSE(driver.write({writeOf("t", TagValue(1.0), {1, 99})}));
    EXPECT_EQ(logger->count("warning write of \"t\" refused: the queue of writes is full"), 6u);
    driver.start();
    ASSERT_TRUE(
        eventually([&] { return driver.read(&FakePollDriver::writes).size() == PollDriverWriteQueue::MAX_WRITES; }));
    driver.write("t", TagValue(1.0), 0);
    ASSERT_TRUE(eventually(
        [&] { return driver.read(&FakePollDriver::writes).size() == PollDriverWriteQueue::MAX_WRITES + 1; }));
}

std::optional<PollDriverWriteQueue::Write> takeAny(PollDriverWriteQueue& queue) {
    return queue.takeNext([](PollDriverWriteQueue::Write const&) { return true; });
}

// A device's thread asks between two requests whether a write waits, and
// goes round the driver thread when one does. The last write taken still
// waits until the driver thread has handed it on and comes back for more:
// otherwise a device thread asking in between runs its next read ahead of
// that write.
TEST(PollDriverWriteQueueTest, TheLastWriteTakenWaitsUntilItsTakerComesBackEmptyHanded) {
    PollDriverWriteQueue queue;
    ASSERT_TRUE(queue.push({writeOf("a", TagValue(1.0), {0, 0}), writeOf("b", TagValue(2.0), {0, 0})}));
    ASSERT_TRUE(takeAny(queue));
    ASSERT_TRUE(takeAny(queue));
    EXPECT_TRUE(queue.hasWrites());
    EXPECT_FALSE(takeAny(queue));
    EXPECT_FALSE(queue.hasWrites());
}

// The bound is in bytes too: texts of 64 KiB fill a writer's share, and the
// queue, long before their counts do.
TEST(PollDriverWriteQueueTest, LongTextsFillTheQueueByTheirBytes) {
    PollDriverWriteQueue queue;
    std::string const text(64 * 1024, 'x');
    std::size_t accepted = 0;
    for (std::uint64_t session = 1; session < 64; ++session) {
        while (queue.push({writeOf("t", TagValue(text), {1, session})})) ++accepted;
    }
    EXPECT_LT(accepted, PollDriverWriteQueue::MAX_WRITES);
    EXPECT_LE(queue.heldBytes(), PollDriverWriteQueue::MAX_BYTES);
    EXPECT_GT((accepted + 1) * text.size(), PollDriverWriteQueue::MAX_BYTES - 64 * 1024);
    // Taking the writes gives their room back.
    std::size_t taken = 0;
    while (takeAny(queue)) ++taken;
    EXPECT_EQ(taken, accepted);
    EXPECT_EQ(queue.heldBytes(), 0u);
    EXPECT_TRUE(queue.push({writeOf("t", TagValue(text), {1, 1})}));
}

// Writers take turns: a writer's writes queued behind a flood of another go
// out after one write of the flood, each writer's own order kept, nothing
// merged away. A writer with nothing queued places one order whole, past
// its share; a writer with writes queued gets no order past its share.
TEST(PollDriverWriteQueueTest, WritersTakeTurnsInTheirOwnOrder) {
    PollDriverWriteQueue queue;
    OstrelIot::WriterLane const script{0, 0};
    OstrelIot::WriterLane const operatorScreen{1, 8};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.push({writeOf("flood", TagValue(double(i)), script)}));
    ASSERT_TRUE(queue.push({writeOf("a", TagValue(1.0), operatorScreen), writeOf("b", TagValue(2.0), operatorScreen)}));
    std::vector<std::string> order;
    while (auto write = takeAny(queue)) {
        order.push_back(write->tagId + (write->tagId == "flood" ? std::to_string(int(write->value.getNumber())) : ""));
    }
    ASSERT_EQ(order.size(), 102u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
              (std::vector<std::string>{"flood0", "a", "flood1", "b"}));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(std::count(order.begin(), order.end(), "flood" + std::to_string(i)), 1);
    }

    std::vector<DriverWrite> whole;
    for (std::size_t i = 0; i < PollDriverWriteQueue::MAX_WRITES_PER_WRITER + 100; ++i) {
        whole.push_back(writeOf("array", TagValue(1.0), script));
    }
    EXPECT_TRUE(queue.push(whole));
    EXPECT_FALSE(queue.push({writeOf("one", TagValue(1.0), script)}));
    EXPECT_TRUE(queue.push({writeOf("one", TagValue(1.0), operatorScreen)}));
}

// Writes handed to a device and not yet answered: past a few per
// connection the connection's writes wait in the driver's queue, where
// writers take turns. Another connection's writes go on meanwhile, and each
// answer lets the next write of its connection go.
TEST_F(PollDriverTest, AConnectionTakesAFewWritesAtATimeAndTheRestWaitInTheQueue) {
    driver.deferOutcomes = true;
    auto onA = tag("a", IOType::BiDir);
    onA.parameters["Connection"] = "A";
    auto onB = tag("b", IOType::BiDir);
    onB.parameters["Connection"] = "B";
    driver.addTagDefinitions({onA, onB});
    driver.start();
    for (int i = 0; i < 10; ++i) driver.write("a", TagValue(double(i)), 0);
    driver.write("b", TagValue(1.0), 0);
    auto const limit = PollDriver::MAX_WRITES_UNDER_WAY_PER_CONNECTION;
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::writes).size() == limit + 1; }));
    EXPECT_EQ(driver.read(&FakePollDriver::writes).back(), "b");
    // Each answer lets one more write of A go.
    driver.onDriverThread([&] {
        auto outcome = driver.outcomes.front();
        driver.outcomes.erase(driver.outcomes.begin());
        outcome(true);
    });
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::writes).size() == limit + 2; }));
    driver.onDriverThread([&] {
        for (auto& outcome : std::exchange(driver.outcomes, {})) outcome(true);
    });
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::writes).size() >= 2 * limit + 1; }));
    // A stop answers every write it leaves, those under way and those still
    // queued, as failed: none is lost without a word, none goes out later.
    driver.stop();
    auto const sent = driver.read(&FakePollDriver::writes).size();
    // Eleven writes, six of them answered (a0 to a4, and b).
    EXPECT_EQ(logger->count("error Couldn't write tag a. The driver stopped before the device answered") +
                  logger->count("error Couldn't write tag a. The driver stopped before the write was sent"),
              5u);
    driver.start();
    // A stopped driver forgets its definitions.
    driver.addTagDefinitions({onA, onB});
    driver.write("b", TagValue(2.0), 0);
    ASSERT_TRUE(eventually([&] { return driver.read(&FakePollDriver::writes).back() == "b"; }));
    EXPECT_EQ(driver.read(&FakePollDriver::writes).size(), sent + 1);
    driver.stop();
}

// A NaN means nothing to a device: a write of it is refused like one to an
// Input tag, and the writer sees the tag's last value again.
TEST_F(PollDriverTest, ANaNWriteIsRefusedAndAnsweredWithTheLastValue) {
    driver.start();
    driver.addTagDefinitions({tag("t", IOType::BiDir)});
    driver.onDriverThread([&] { driver.notifyTagUpdatedListeners(message("t", TagValue(4.0))); });
    driver.clearMessages();
    driver.write("t", TagValue(std::nan("")), 0);
    ASSERT_TRUE(eventually([&] { return driver.messages().size() == 1; }));
    auto const answer = driver.messages().front();
    EXPECT_TRUE(answer.repeated);
    EXPECT_EQ(answer.value.getNumber(), 4.0);
    EXPECT_TRUE(driver.read(&FakePollDriver::writes).empty());
}

// While the driver thread is held, a host that keeps sending definitions
// and registrations queues one list of each, the newest, not one step per
// call: what waits does not grow with the time the thread is held.
TEST_F(PollDriverTest, ConfigurationSentWhileTheDriverThreadIsHeldWaitsAsTheNewestListOfEachKind) {
    driver.start();
    ASSERT_TRUE(eventually([&] { return !driver.read(&FakePollDriver::reads).empty(); }));
    std::promise<void> release;
    driver.hold(release.get_future().share());

    constexpr int rounds = 1000;
    for (int round = 0; round < rounds; ++round) {
        std::vector<DriverTagDefinition> definitions;
        for (int i = 0; i < 50; ++i) definitions.push_back(tag("t" + std::to_string(i), IOType::Input));
        definitions.push_back(tag("round" + std::to_string(round), IOType::Input));
        driver.addTagDefinitions(definitions);
        driver.registerTagDefinitions({"round" + std::to_string(round), "t0"});
        driver.addConnections({{"plc", {{"Round", std::to_string(round)}}}});
    }
    // Definitions sent after the last registration drop it, as they would
    // once applied.
    driver.addTagDefinitions(std::vector{tag("last", IOType::Input)});
    driver.registerTagDefinitions({"last"});
    release.set_value();

    ASSERT_TRUE(eventually([&] { return !driver.read(&FakePollDriver::registrations).empty(); }, 20s));
    driver.onDriverThread([] {});
    EXPECT_EQ(driver.read(&FakePollDriver::registrations), (std::vector<std::vector<std::string>>{{"last"}}));
    auto const connects = driver.read(&FakePollDriver::connects);
    EXPECT_EQ(connects.size(), 1u);
    auto const lines = logger->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto const& line) {
        return line.find("a newer configuration took the place of one the driver thread had not taken yet") !=
               std::string::npos;
    }));
}
