// The "driver-brimset-studio" service over the stand-in runtime library and
// its simulated PLC, with the framework's broker, definition store and a
// subscriber of tag updates standing in for the rest of the process.
#include "ostrel/testing/DriverTestSupport.hpp"

#include "BPApiSimulation.h"
#include "BrimsetStudioDriver.hpp"
#include "ostrel/brimset-studio/Service.hpp"
#include "ostrel/broker/TagWriteCheck.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace OstrelIot {

using namespace OstrelIot::DriverTesting;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::TempHome;
using Bytes = std::vector<unsigned char>;

namespace {

template <class T>
void setVariable(char const* path, std::int32_t type, T value) {
    BPApiSimSetVariable(path, type, &value, sizeof value);
}

void setText(char const* path, std::int32_t type, Bytes const& bytes) {
    BPApiSimSetVariable(path, type, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

Bytes lastWrite(char const* path) {
    Bytes buffer(256);
    auto const count = BPApiSimLastWrite(path, buffer.data(), 256);
    if (count < 0) return {};
    buffer.resize(static_cast<std::size_t>(count));
    return buffer;
}

TagDefinition studioTag(std::string id, TagType type, std::string path, IOType ioType = IOType::BiDir) {
    TagDefinition definition;
    definition.id = std::move(id);
    definition.name = definition.id;
    definition.type = type;
    definition.ioType = ioType;
    definition.driver = "driver-brimset-studio";
    definition.driverParameters = {{"Path", std::move(path)}};
    return definition;
}

class BrimsetStudioDriverTest : public ::testing::Test {
protected:
    BrimsetStudioDriverTest() { BPApiSimReset(); }
    ~BrimsetStudioDriverTest() override {
        service->stop();
        for (auto const& loaded : std::vector<std::shared_ptr<IService>>{store, subscriber, service}) {
            loaded->setBroker(nullptr);
        }
    }

    void startService(std::vector<TagDefinition> const& definitions) {
        host.load({store, subscriber, service});
        store->publish(definitions);
        service->start({{"PollInterval", OstrelIot::TagValue(20.0)}});
    }

    std::optional<TagFieldValue> latest(std::string const& id) const {
        std::optional<TagFieldValue> found;
        for (auto const& update : subscriber->updates()) {
            if (update.id == id && !update.values.empty()) found = update.values.front();
        }
        return found;
    }
    bool shows(std::string const& id, OstrelIot::TagValue const& value) const {
        auto const element = latest(id);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id) const {
        auto const element = latest(id);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    void write(std::string const& id, OstrelIot::TagValue const& value) {
        std::dynamic_pointer_cast<ITagService>(service)->writeTag(id, value, 0, std::nullopt);
    }

    TempHome home;
    LogCapture log;
    TestHost host;
    std::shared_ptr<FakeDefinitionStore> store = std::make_shared<FakeDefinitionStore>();
    std::shared_ptr<RecordingSubscriber> subscriber = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<IService> service = DriverBrimsetStudio::ServicePImpl::create();
};

}  // namespace

TEST_F(BrimsetStudioDriverTest, PlcVariablesOfEverySupportedTypeAreReadAndWritten) {
    setVariable<std::uint8_t>("flag", 1, 1);
    setVariable<std::int8_t>("s8", 2, -5);
    setVariable<std::int32_t>("s32", 4, -70000);
    setVariable<std::uint16_t>("u16", 13, 65535);
    setVariable<float>("real", 10, 2.5f);
    setVariable<double>("lreal", 11, -0.25);
    setText("text", 22, {'a', 'b', 'c'});
    setText("wide", 23, {'h', 0, 0xAC, 0x20});
    setVariable<std::int32_t>("code15", 15, 1);
    setVariable<std::uint32_t>("out", 8, 9);
    startService({studioTag("1_1", TagType::Boolean, "flag"), studioTag("2_1", TagType::Numeric, "s8"),
                  studioTag("2_2", TagType::Numeric, "s32"), studioTag("2_3", TagType::Numeric, "u16"),
                  studioTag("2_4", TagType::Numeric, "real"), studioTag("2_5", TagType::Numeric, "lreal"),
                  studioTag("3_1", TagType::String, "text"), studioTag("3_2", TagType::String, "wide"),
                  studioTag("2_6", TagType::Numeric, "code15"), studioTag("2_7", TagType::Numeric, "missing"),
                  studioTag("2_8", TagType::Numeric, "out", IOType::Output),
                  studioTag("2_9", TagType::Numeric, "text", IOType::Output)});
    ASSERT_TRUE(eventually([&] {
        return shows("1_1", OstrelIot::TagValue(true)) && shows("2_1", OstrelIot::TagValue(-5.0)) &&
               shows("2_2", OstrelIot::TagValue(-70000.0)) && shows("2_3", OstrelIot::TagValue(65535.0)) &&
               shows("2_4", OstrelIot::TagValue(2.5)) && shows("2_5", OstrelIot::TagValue(-0.25)) &&
               shows("3_1", OstrelIot::TagValue("abc")) && shows("3_2", OstrelIot::TagValue("h\xE2\x82\xAC"));
    }));
    EXPECT_TRUE(
        log.contains("driver-brimset-studio: Couldn't open handle for tag 2_6 with path code15. Data Type 15 "
                     "is not supported"));
    EXPECT_TRUE(log.contains("Couldn't open handle for tag 2_7 with path missing. Error code: 81000004"));
    // Neither the unsupported variable nor the Output tag is ever read; the
    // Output tag is OK without a value while the library is reached.
    EXPECT_FALSE(latest("2_6") && latest("2_6")->state == TagState::OK);
    ASSERT_TRUE(eventually([&] {
        auto const element = latest("2_8");
        return element && element->state == TagState::OK && !element->value.hasValue;
    }));

    // What the variable cannot hold is refused, never cut to its bytes
    // (300 in a SINT was 44), and a writer that asks first hears why, once
    // the variable's type is known; a fraction is rounded, not cut (-99.6
    // is -100); what it holds goes out behind it.
    auto& check = dynamic_cast<ITagWriteCheck&>(*service);
    auto const asked = [&](std::string const& id, double value) {
        return check.refusedWrite({id, OstrelIot::TagValue(value), 0, std::nullopt, TagWriter::Client});
    };
    EXPECT_EQ(asked("2_1", 300.0), "300 is outside -128 to 127");
    EXPECT_EQ(asked("2_1", -128.5), "-128.5 is outside -128 to 127");
    EXPECT_EQ(asked("2_8", -1.0), "-1 is outside 0 to 4294967295");
    EXPECT_EQ(asked("2_3", 65536.0), "65536 is outside 0 to 65535");
    EXPECT_EQ(asked("2_4", 1e300), "1e+300 is outside the range of a float");
    EXPECT_EQ(asked("2_1", -99.6), std::nullopt);
    EXPECT_EQ(asked("2_9", 5.0), std::nullopt);  // a kind the variable does not take: the write's own line
    write("2_1", OstrelIot::TagValue(300.0));
    write("2_8", OstrelIot::TagValue(-1.0));
    write("2_1", OstrelIot::TagValue(-99.6));
    write("2_8", OstrelIot::TagValue(7.0));
    write("3_1", OstrelIot::TagValue(""));
    write("3_2", OstrelIot::TagValue(""));
    write("1_1", OstrelIot::TagValue(false));
    write("2_4", OstrelIot::TagValue(1.5));
    ASSERT_TRUE(eventually([&] { return !lastWrite("real").empty(); }));
    EXPECT_EQ(lastWrite("s8"), (Bytes{0x9C}));
    EXPECT_EQ(lastWrite("out"), (Bytes{7, 0, 0, 0}));
    EXPECT_TRUE(log.contains("driver-brimset-studio: write refused: tag \"2_1\" 300 is outside -128 to 127"));
    EXPECT_EQ(lastWrite("text"), (Bytes{0}));
    EXPECT_EQ(lastWrite("wide"), (Bytes{0, 0}));
    EXPECT_EQ(lastWrite("flag"), (Bytes{0}));
    float written = 0;
    std::memcpy(&written, lastWrite("real").data(), sizeof written);
    EXPECT_EQ(written, 1.5f);
    ASSERT_TRUE(eventually([&] {
        return shows("2_1", OstrelIot::TagValue(-100.0)) && shows("3_1", OstrelIot::TagValue("")) &&
               shows("1_1", OstrelIot::TagValue(false));
    }));

    // A number for a text variable (a Numeric tag on it) is refused, and the
    // variable keeps its bytes.
    write("3_1", OstrelIot::TagValue("kept"));
    ASSERT_TRUE(eventually([&] { return shows("3_1", OstrelIot::TagValue("kept")); }));
    write("2_9", OstrelIot::TagValue(5.0));
    ASSERT_TRUE(
        log.waitFor("Error writing value to tag 2_9. Error: Can not write non string value to string variable"));
    EXPECT_EQ(lastWrite("text"), (Bytes{'k', 'e', 'p', 't', 0}));
}

TEST_F(BrimsetStudioDriverTest, AStoppedPlcOrANewProjectRestartsTheDriverUntilThePlcRunsAgain) {
    setVariable<std::int32_t>("count", 4, 1);
    startService({studioTag("2_1", TagType::Numeric, "count")});
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(1.0)); }));

    // A new project voids every handle: the driver restarts and reopens them.
    setVariable<std::int32_t>("count", 4, 2);
    BPApiSimLoadNewProject();
    ASSERT_TRUE(log.waitFor("driver-brimset-studio: lost connection"));
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(2.0)); }));
    EXPECT_EQ(BPApiSimOpenHandles(), 1);

    // A stopped PLC: the tags fail, and the driver comes back once it runs.
    BPApiSimSetState(100);
    ASSERT_TRUE(eventually([&] { return failed("2_1"); }));
    setVariable<std::int32_t>("count", 4, 3);
    BPApiSimSetState(BPAPI_STATE_RUNNING);
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(3.0)); }));
    EXPECT_EQ(BPApiSimOpenHandles(), 1);
}

// A runtime that hangs in a call: the tags show it, a write is refused, the
// stop does not wait for the runtime, and the driver reads again once it
// answers.
TEST_F(BrimsetStudioDriverTest, ARuntimeThatHangsFailsTheTagsAndHoldsNeitherTheDriverNorTheStop) {
    setVariable<std::int32_t>("count", 4, 1);
    startService({studioTag("2_1", TagType::Numeric, "count")});
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(1.0)); }));
    struct Release {
        ~Release() { BPApiSimHoldCalls(0); }
    } release;

    BPApiSimHoldCalls(1);
    ASSERT_TRUE(eventually([&] { return failed("2_1"); }));
    ASSERT_TRUE(log.waitFor("driver-brimset-studio: lost connection"));
    BPApiSimHoldCalls(0);
    setVariable<std::int32_t>("count", 4, 2);
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(2.0)); }));

    BPApiSimHoldCalls(1);
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        service->stop();
        stopped = true;
    });
    // Within a few of the driver's waits for the runtime, not when it answers.
    auto const stoppedInTime = eventually([&] { return stopped.load(); }, std::chrono::seconds(5));
    BPApiSimHoldCalls(0);
    stopping.join();
    EXPECT_TRUE(stoppedInTime);
}

TEST_F(BrimsetStudioDriverTest, AReadErrorMarksOnlyItsTag) {
    setVariable<std::int32_t>("good", 4, 1);
    setVariable<std::int32_t>("bad", 4, 2);
    BPApiSimSetReadError("bad", 0x81000010u);
    startService({studioTag("2_1", TagType::Numeric, "good"), studioTag("2_2", TagType::Numeric, "bad")});
    ASSERT_TRUE(eventually([&] { return shows("2_1", OstrelIot::TagValue(1.0)) && failed("2_2"); }));
    ASSERT_TRUE(log.waitFor("Error reading tag 2_2. Error code: 81000010"));
    BPApiSimSetReadError("bad", 0);
    ASSERT_TRUE(eventually([&] { return shows("2_2", OstrelIot::TagValue(2.0)); }));
}

namespace {

// The library as the loader finds it on a controller where the PLC runtime
// is installed only after the program started: absent for the first
// attempts, then there.
class LateLibrary : public DriverBrimsetStudio::BPApiFunctions {
public:
    explicit LateLibrary(int absentAttempts) : absentAttempts(absentAttempts) {}
    LoadResult load() override {
        if (attempts.fetch_add(1) < absentAttempts) return LoadResult::NotFound;
        return BPApiFunctions::load();
    }
    std::atomic<int> attempts{0};

private:
    int const absentAttempts;
};

}  // namespace

constexpr char const* NOT_INSTALLED =
    "warning PLC runtime library libBPApi.so.2 is not installed on this machine: the PLC tags stay in their error "
    "state until it is; looked for again every 3000 ms";

TEST(BrimsetStudioRuntimeLibrary, AnAbsentLibraryIsReportedOnceTheTagsFailAndItIsFoundWhenItComes) {
    BPApiSimReset();
    setVariable<std::int32_t>("count", 4, 12);
    auto const logger = std::make_shared<RecordingLogger>();
    DriverBrimsetStudio::BrimsetStudioDriver driver(logger);
    auto library = std::make_unique<LateLibrary>(6);
    auto const* late = library.get();
    driver.setBpApiFunctions(std::move(library));
    driver.setRetryDelayForTests(20ms);
    std::mutex mutex;
    std::vector<TagUpdatedMessage> messages;
    driver.setTagUpdatedListener([&](TagUpdatedMessage message) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
    });
    auto const lastOf = [&](std::string const& id) {
        std::lock_guard lock(mutex);
        std::optional<TagUpdatedMessage> found;
        for (auto const& message : messages) {
            if (message.tagId == id) found = message;
        }
        return found;
    };
    DriverTagDefinition count;
    count.id = "2_1";
    count.type = ::TagType::Numeric;
    count.ioType = ::IOType::BiDir;
    count.parameters = {{"Path", "count"}};
    DriverTagDefinition note = count;
    note.id = "3_1";
    note.type = ::TagType::String;
    note.parameters = {{"Path", "note"}};
    driver.setParameters({{"PollInterval", "20"}});
    driver.start();
    driver.addTagDefinitions({count, note});
    driver.registerTagDefinitions({"2_1", "3_1"});

    // Every start attempt asks the loader again; one warning says it is
    // absent, the attempts after it are lines at debug.
    ASSERT_TRUE(eventually([&] { return late->attempts >= 4; }, 10s));
    EXPECT_EQ(logger->count(NOT_INSTALLED), 1u) << ::testing::PrintToString(logger->lines());
    for (auto const& line : logger->lines()) EXPECT_FALSE(line.starts_with("error ")) << line;
    auto const failedCount = lastOf("2_1");
    auto const failedNote = lastOf("3_1");
    ASSERT_TRUE(failedCount && failedNote);
    EXPECT_EQ(failedCount->state, ::TagState::COMMUNICATION_ERROR);
    EXPECT_EQ(failedNote->state, ::TagState::COMMUNICATION_ERROR);
    EXPECT_TRUE(failedNote->value.isString && failedNote->value.getString().empty());

    // Once it is there the driver starts, with a line saying so.
    ASSERT_TRUE(eventually(
        [&] {
            auto const last = lastOf("2_1");
            return last && last->state == ::TagState::OK && last->value.getNumber() == 12.0;
        },
        10s))
        << ::testing::PrintToString(logger->lines());
    EXPECT_EQ(logger->count("info PLC runtime library libBPApi.so.2 loaded"), 1u);
    EXPECT_EQ(logger->count(NOT_INSTALLED), 1u);
    // The five attempts after the first found it missing too.
    EXPECT_EQ(logger->count("verbose PLC runtime library libBPApi.so.2 still not installed"), 5u)
        << ::testing::PrintToString(logger->lines());
    driver.stop();
}

namespace {

// Counts the state calls that have begun, so that a test knows when one
// waits in a runtime that hangs.
class CountedLibrary : public DriverBrimsetStudio::BPApiFunctions {
public:
    std::uint32_t BPApiDeviceGetStateA(std::int32_t* state, std::int32_t* out2, std::int32_t* out3, std::int32_t* out4,
                                       std::int32_t* out5, std::int32_t* out6, char* errorItem,
                                       std::int32_t errorItemSize, char* errorText,
                                       std::int32_t errorTextSize) override {
        ++stateCalls;
        return BPApiFunctions::BPApiDeviceGetStateA(state, out2, out3, out4, out5, out6, errorItem, errorItemSize,
                                                    errorText, errorTextSize);
    }
    std::atomic<int> stateCalls{0};
};

class ProbedDriver : public DriverBrimsetStudio::BrimsetStudioDriver {
public:
    using BrimsetStudioDriver::BrimsetStudioDriver;
    void onDriverThread(std::function<void()> step) { post(std::move(step)); }
};

}  // namespace

// A call that hangs in the runtime holds the library's thread only: the
// driver thread takes other steps meanwhile, before the call is given up.
TEST(BrimsetStudioRuntimeLibrary, ACallThatHangsDoesNotHoldTheDriverThread) {
    BPApiSimReset();
    setVariable<std::int32_t>("count", 4, 12);
    auto const logger = std::make_shared<RecordingLogger>();
    ProbedDriver driver(logger);
    auto library = std::make_unique<CountedLibrary>();
    auto const* counted = library.get();
    driver.setBpApiFunctions(std::move(library));
    std::atomic<int> shown{0};
    driver.setTagUpdatedListener([&](TagUpdatedMessage const& message) {
        if (message.state == ::TagState::OK) ++shown;
    });
    DriverTagDefinition count;
    count.id = "2_1";
    count.type = ::TagType::Numeric;
    count.ioType = ::IOType::BiDir;
    count.parameters = {{"Path", "count"}};
    driver.setParameters({{"PollInterval", "20"}});
    driver.addTagDefinitions({count});
    driver.registerTagDefinitions({"2_1"});
    driver.start();
    ASSERT_TRUE(eventually([&] { return shown > 0; }, 10s));
    struct Release {
        ~Release() { BPApiSimHoldCalls(0); }
    } release;

    BPApiSimHoldCalls(1);
    int const before = counted->stateCalls;
    // A poll's state call waits in the runtime now.
    ASSERT_TRUE(eventually([&] { return counted->stateCalls > before; }, 10s));
    std::string const givenUp = "error PLC runtime library did not answer a poll within 1000 ms";
    std::promise<std::size_t> linesWhenTaken;
    driver.onDriverThread([&] { linesWhenTaken.set_value(logger->count(givenUp)); });
    EXPECT_EQ(linesWhenTaken.get_future().get(), 0u) << "the step waited for the call to be given up";
    // Given up all the same, within its limit.
    ASSERT_TRUE(eventually([&] { return logger->count(givenUp) == 1; }, 10s));
    BPApiSimHoldCalls(0);
    driver.stop();
}

}  // namespace OstrelIot
