// The PLC runtime library is not part of the program: this binary does not
// link it. Without it the program runs and the studio driver says so once;
// given the tests' simulated PLC by its path, the driver reads and writes
// through it.
#include "BrimsetStudioDriver.hpp"

#include "ostrel/testing/DriverTestSupport.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/InHostDriverTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace OstrelIot {

namespace {

using namespace std::chrono_literals;
using SystemService::Testing::driverTag;
using Studio = DriverBrimsetStudio::BrimsetStudioDriver;

constexpr char const* STUDIO_DRIVER_ID = "00000000-0000-9012-0022-100000000000";
constexpr char const* NOT_FOUND =
    "driver-brimset-studio: PLC runtime library libBPApi.so.2 is not installed on this machine: the PLC tags stay in "
    "their error state until it is; looked for again every 3000 ms";

constexpr char const* WRITE_REFUSED =
    "driver-brimset-studio: Couldn't write tag 2_1: the PLC runtime library libBPApi.so.2 is not installed on this "
    "machine";

// Whether the loader would find a library of that name here: on a machine
// with the PLC runtime, or after a test of this process loaded the simulated
// one, the program's case without it cannot be shown.
bool libraryAvailable() {
    void* const library = ::dlopen(DriverBrimsetStudio::BPApiFunctions::LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}

nlohmann::json studioTag(std::string const& type, int fileIndex, std::string const& name, std::string const& path) {
    return driverTag(type, fileIndex, name, "BiDir", STUDIO_DRIVER_ID, {{"Path", path}});
}

class WithoutRuntimeLibrary : public SystemService::Testing::InHostDriverTest {};

}  // namespace

TEST_F(WithoutRuntimeLibrary, TheProgramRunsAndTheStudioTagsShowTheErrorAfterOneLine) {
    if (libraryAvailable()) GTEST_SKIP() << "a libBPApi.so.2 is within the loader's reach here";
    auto level = studioTag("Numeric", 1, "Level", "Tank.Level");
    level["NumericValues"]["DefaultValue"] = 7;
    auto note = studioTag("String", 2, "Note", "Tank.Note");
    note["StringValues"]["DefaultValue"]["DefaultValue"]["Value"] = "n/a";
    auto internal = driverTag("Numeric", 3, "Counter", "Merker", "00000000-0000-0000-0002-000000000000", {});
    useTags({level, note, internal});
    startHost();

    ASSERT_TRUE(log.waitFor(NOT_FOUND, 20s)) << log.dump();
    // The error placeholders replace the defaults: a text tag shows no text.
    ASSERT_TRUE(Testing::eventually(
        [&] {
            auto const number = cached("2_1");
            auto const text = cached("3_2");
            return number && number->state == TagState::COMMUNICATION_ERROR && number->value == TagValue(0.0) && text &&
                   text->state == TagState::COMMUNICATION_ERROR && text->value == TagValue("");
        },
        10s))
        << describeCache();
    EXPECT_TRUE(log.contains("system: Started service driver-brimset-studio")) << log.dump();

    // A write cannot go out: the log says why, and the tags keep what they
    // showed.
    write("2_1", TagValue(5.0));
    write("3_2", TagValue("pump"));
    ASSERT_TRUE(log.waitFor(WRITE_REFUSED, 20s)) << log.dump();
    EXPECT_FALSE(log.contains("Id is unknown")) << log.dump();
    auto const number = cached("2_1");
    auto const text = cached("3_2");
    ASSERT_TRUE(number && text) << describeCache();
    EXPECT_EQ(number->state, TagState::COMMUNICATION_ERROR);
    EXPECT_EQ(number->value, TagValue(0.0));
    EXPECT_EQ(text->state, TagState::COMMUNICATION_ERROR);
    EXPECT_EQ(text->value, TagValue(""));

    // The rest of the program goes on.
    write("2_3", TagValue(5.0));
    ASSERT_TRUE(Testing::eventually([&] { return shows("2_3", TagValue(5.0)); }, 10s)) << describeCache();
    EXPECT_EQ(log.count(NOT_FOUND), 1u) << log.dump();
    EXPECT_FALSE(log.contains("driver-brimset-studio: couldn't start")) << log.dump();
    // A machine without the PLC runtime is no fault of the program: the
    // driver's lines about it are no errors.
    for (auto const& line : log.lines()) {
        if (line.text.starts_with("driver-brimset-studio: ")) {
            EXPECT_LT(line.level, spdlog::level::err) << line.text;
        }
        if (line.text == NOT_FOUND) {
            EXPECT_EQ(line.level, spdlog::level::warn);
        }
    }
}

namespace {

// The simulated PLC's control calls, found in the library loaded by its path.
class SimulatedPlc {
public:
    SimulatedPlc() : library(::dlopen(OSTREL_SIMULATED_BPAPI, RTLD_NOW | RTLD_LOCAL)) {
        if (library == nullptr) return;
        reset = find<void (*)()>("BPApiSimReset");
        setVariable = find<void (*)(char const*, std::int32_t, void const*, std::int32_t)>("BPApiSimSetVariable");
        lastWrite = find<std::int32_t (*)(char const*, void*, std::int32_t)>("BPApiSimLastWrite");
    }
    ~SimulatedPlc() {
        if (library != nullptr) ::dlclose(library);
    }
    bool loaded() const { return reset && setVariable && lastWrite; }

    void* library;
    void (*reset)() = nullptr;
    void (*setVariable)(char const*, std::int32_t, void const*, std::int32_t) = nullptr;
    std::int32_t (*lastWrite)(char const*, void*, std::int32_t) = nullptr;

private:
    template <class Function>
    Function find(char const* name) {
        return reinterpret_cast<Function>(::dlsym(library, name));
    }
};

DriverTagDefinition definition(std::string id, ::TagType type, std::string path) {
    DriverTagDefinition tag;
    tag.id = std::move(id);
    tag.type = type;
    tag.ioType = ::IOType::BiDir;
    tag.parameters = {{"Path", std::move(path)}};
    return tag;
}

}  // namespace

TEST(RuntimeLibraryByPath, TheDriverReadsAndWritesThroughTheLibraryAtTheGivenPath) {
    SimulatedPlc plc;
    ASSERT_TRUE(plc.loaded()) << "the simulated PLC at " << OSTREL_SIMULATED_BPAPI << ": " << ::dlerror();
    plc.reset();
    std::int32_t const level = 40;
    plc.setVariable("Tank.Level", 4, &level, sizeof level);

    auto const logger = std::make_shared<DriverTesting::RecordingLogger>();
    Studio driver(logger);
    driver.setBpApiFunctions(std::make_unique<DriverBrimsetStudio::BPApiFunctions>(OSTREL_SIMULATED_BPAPI));
    std::mutex mutex;
    std::optional<TagUpdatedMessage> last;
    driver.setTagUpdatedListener([&](TagUpdatedMessage message) {
        std::lock_guard lock(mutex);
        last = std::move(message);
    });
    auto const shows = [&](double value) {
        std::lock_guard lock(mutex);
        return last && last->state == ::TagState::OK && last->value.isNumber && last->value.getNumber() == value;
    };
    driver.setParameters({{"PollInterval", "20"}});
    driver.start();
    driver.addTagDefinitions({definition("2_1", ::TagType::Numeric, "Tank.Level")});
    driver.registerTagDefinitions({"2_1"});
    ASSERT_TRUE(DriverTesting::eventually([&] { return shows(40.0); }, 10s))
        << ::testing::PrintToString(logger->lines());

    driver.write("2_1", ::TagValue(-3.0), 0);
    ASSERT_TRUE(DriverTesting::eventually([&] {
        std::int32_t written = 0;
        return plc.lastWrite("Tank.Level", &written, sizeof written) == 4 && written == -3;
    }));
    ASSERT_TRUE(DriverTesting::eventually([&] { return shows(-3.0); }, 10s));
    driver.stop();
    for (auto const& line : logger->lines()) EXPECT_EQ(line.find("not found"), std::string::npos) << line;
}

}  // namespace OstrelIot
