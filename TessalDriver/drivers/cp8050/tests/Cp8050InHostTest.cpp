// The host of the ostrel-iot program, composed as main composes it, on a
// project whose tags show the points of an edge-data server (the test
// server on a socket in a temporary folder): values, quality bits, time
// stamps and state codes reach the tag cache, value tags are written to the
// server, and a server that goes away and comes back is followed.
#include "ostrel/testing/EdgeDataTestServer.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace OstrelIot {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Testing::EdgeDataTestServer;
using json = nlohmann::json;

constexpr char const* CP8050_DRIVER_ID = "00000000-0000-9014-0022-100000000000";
constexpr std::int64_t STAMP_NS = 1'700'000'000'123'456'789;

json tag(std::string const& type, int fileIndex, std::string const& ioType, std::string const& topic,
         std::string const& kind, std::string const& bit = "", int fieldSize = 1) {
    json entry{{"Type", type},     {"FileIndex", fileIndex}, {"UniqueId", 3000 + fileIndex},
               {"Name", "T" + std::to_string(fileIndex)}, {"FieldSize", fieldSize}, {"IOType", ioType},
               {"Global", true},   {"Driver", {{"ID", CP8050_DRIVER_ID}}}};
    std::vector<std::pair<std::string, std::string>> parameters{{"Topic", topic}, {"Type", kind}};
    if (!bit.empty()) parameters.emplace_back("Bit Adresse", bit);
    for (std::size_t i = 0; i < 5; ++i) {
        entry["ParamValueName" + std::to_string(i)] = i < parameters.size() ? parameters[i].first : "";
        entry["ParamValue" + std::to_string(i)] = i < parameters.size() ? parameters[i].second : "";
    }
    if (type == "Numeric") {
        // Equal ranges: the values unscaled, time stamps in milliseconds too.
        entry["NumericValues"] = {{"DefaultValue", 0},  {"MinIntern", -1e15}, {"MaxIntern", 1e15},
                                  {"MinExtern", -1e15}, {"MaxExtern", 1e15},  {"DecimalCount", 2}};
    } else {
        entry["BooleanValues"] = {{"DefaultValue", false}};
    }
    return entry;
}

std::uint64_t bitsOf(float number) {
    std::uint32_t bits;
    std::memcpy(&bits, &number, 4);
    return bits;
}

class Cp8050InHostTest : public ::testing::Test {
protected:
    Cp8050InHostTest() {
        std::filesystem::copy(OstrelIot::Testing::sourceDirectory() / "examples" / "projects" / "ExamplePlant",
                              folders.project(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(folders.project() / "DataLoggerConfig.json");
        std::filesystem::remove(folders.project() / "Messages.json");
        folders.writeJson(folders.project() / "Tags.json",
                          {{"Tags",
                            {tag("Numeric", 1, "Input", "speed", "1"), tag("Numeric", 2, "Input", "speed", "3"),
                             tag("Boolean", 3, "Input", "status", "2", "0", 8),
                             tag("Numeric", 4, "Input", "status", "4"), tag("Numeric", 5, "Input", "status", "5"),
                             tag("Numeric", 6, "Output", "setpoint", "1"),
                             tag("Boolean", 7, "Output", "valve", "1", "4")}}});
        folders.writeJson(folders.project() / "driver-cp8050" / "configuration.json",
                          {{"serviceParameter", {{"SocketPath", server.path().string()}, {"PollInterval", 200}}}});
        server.declare({
            {"speed", 1, 1, EdgeDataTestServer::READABLE, 0, static_cast<std::uint32_t>(-5), STAMP_NS},
            {"status", 2, 2, EdgeDataTestServer::READABLE, 0x25, 9, STAMP_NS},
            {"setpoint", 3, 5, EdgeDataTestServer::WRITEABLE, 0, 0, 0},
            {"valve", 4, 2, EdgeDataTestServer::BOTH, 0, 0, 0},
        });
    }
    ~Cp8050InHostTest() override {
        if (running.valid()) {
            host.systemService->stop();
            running.wait_for(20s);
        }
    }

    void start() {
        running = std::async(std::launch::async, [this] { host.systemService->start({}); });
        ASSERT_TRUE(server.waitForClient(20s)) << log.dump();
    }

    std::optional<TagFieldValue> cached(std::string const& id, std::uint32_t index = 0) const {
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            if (tag.id == id && index < tag.values.size()) return tag.values[index];
        }
        return std::nullopt;
    }
    bool shows(std::string const& id, TagValue const& value, std::uint32_t index = 0) const {
        auto const element = cached(id, index);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id) const {
        auto const element = cached(id);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    std::string describeCache() const {
        std::string text;
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            for (auto const& element : tag.values) {
                text += tag.id + "[" + std::to_string(element.index) + "] " + element.value.toString() + " state " +
                        std::to_string(static_cast<int>(element.state)) + "\n";
            }
        }
        return text;
    }
    void write(std::string const& id, TagValue const& value) {
        host.broker->getTagService()->writeTag(id, value, 0, std::nullopt);
    }
    bool showsEveryAspect() const {
        std::vector<std::pair<int, bool>> const quality{{0, true}, {1, false}, {2, true}, {3, false},
                                                        {4, false}, {5, true}, {6, false}, {7, false}};
        for (auto const& [index, bit] : quality) {
            if (!shows("1_3", TagValue(bit), static_cast<std::uint32_t>(index))) return false;
        }
        return shows("2_1", TagValue(-5.0)) && shows("2_2", TagValue(1'700'000'000'123.0)) &&
               shows("2_4", TagValue(4.0)) && shows("2_5", TagValue(4.0));
    }

    SystemService::Testing::HostFolders folders;
    Testing::TempDirectory socketFolder;
    EdgeDataTestServer server{socketFolder / "edgedata"};
    Testing::LogCapture log;
    SystemService::Host host = SystemService::composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    std::future<void> running;
};

}  // namespace

TEST_F(Cp8050InHostTest, PointsShowAsTagsAndValueTagsAreWrittenToTheServer) {
    start();
    ASSERT_TRUE(Testing::eventually([&] { return showsEveryAspect(); }, 15s)) << describeCache() << log.dump();

    // A value event reaches the tag without waiting for a poll.
    ASSERT_TRUE(server.pushEvent(1, 1, 42, 0, STAMP_NS + 1'000'000));
    ASSERT_TRUE(Testing::eventually([&] { return shows("2_1", TagValue(42.0)); }, 10s)) << describeCache();

    // A value of another kind than the tag's is refused, the value tag
    // written next goes through, and the Boolean one sends its one bit.
    write("2_6", TagValue("fast"));
    write("2_6", TagValue(3.7));
    write("1_7", TagValue(true));
    ASSERT_TRUE(server.waitForWrites(2, 15s)) << log.dump();
    auto const writes = server.writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].handle, 3u);
    EXPECT_EQ(writes[0].bits, std::optional<std::uint64_t>(bitsOf(3.7f)));
    EXPECT_EQ(writes[1].handle, 4u);
    EXPECT_EQ(writes[1].bits, std::optional<std::uint64_t>(16));
    ASSERT_TRUE(Testing::eventually([&] { return shows("2_6", TagValue(3.7)) && shows("1_7", TagValue(true)); }, 10s))
        << describeCache();
}

TEST_F(Cp8050InHostTest, TagsShowTheLostLinkWhileTheServerIsAwayAndComeBackSoonAfterItReturns) {
    start();
    ASSERT_TRUE(Testing::eventually([&] { return showsEveryAspect(); }, 15s)) << describeCache() << log.dump();

    server.stop();
    ASSERT_TRUE(Testing::eventually([&] { return failed("2_1") && failed("2_2") && failed("2_4"); }, 15s))
        << describeCache();

    auto const back = Clock::now();
    server.start();
    ASSERT_TRUE(Testing::eventually([&] { return showsEveryAspect(); }, 15s)) << describeCache() << log.dump();
    EXPECT_LT(Clock::now() - back, 4s);
    EXPECT_EQ(log.count("system: Started service driver-cp8050"), 1u);
}

}  // namespace OstrelIot
