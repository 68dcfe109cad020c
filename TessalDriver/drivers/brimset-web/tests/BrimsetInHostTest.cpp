// The host of the ostrel-iot program, composed as main composes it, on a
// project whose tags belong to both controller drivers: the IEC runtime is
// the Majordomo peer on loopback, the PLC the stand-in runtime library's
// simulated PLC. Values reach the tag cache and writes reach the runtimes.
#include "BPApiSimulation.h"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/IecRuntimeTestPeer.hpp"
#include "ostrel/testing/InHostDriverTest.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

namespace OstrelIot {

namespace {

using namespace std::chrono_literals;
using Testing::eventually;
using Testing::IecRuntimeTestPeer;
using Testing::iecVariable;
using json = nlohmann::json;

// The ID in a tag's Driver entry decides which of the two controller drivers serves that tag.
constexpr char const* STUDIO_DRIVER_ID = "00000000-0000-9012-0022-100000000000";
constexpr char const* WEB_DRIVER_ID = "00000000-0000-9013-0022-100000000000";

// Makes one entry for the project's tags. The ID the host knows it by is the type's number and the
// file index: Numeric with index 1 is "2_1", Boolean with index 2 is "1_2".
json tag(std::string const& type, int fileIndex, std::string const& name, char const* driverId,
         std::string const& path) {
    json entry{
        {"Type", type},      {"FileIndex", fileIndex}, {"UniqueId", 3000 + fileIndex}, {"Name", name}, {"FieldSize", 1},
        {"IOType", "BiDir"}, {"Global", true},         {"Driver", {{"ID", driverId}}}};
    entry["ParamValueName0"] = "Path";
    entry["ParamValue0"] = path;
    // Slot 0 holds the path; slots 1 to 4 are written out with empty names and values.
    for (int i = 1; i < 5; ++i) {
        entry["ParamValueName" + std::to_string(i)] = "";
        entry["ParamValue" + std::to_string(i)] = "";
    }
    // The intern and extern ranges are equal, so numbers pass unscaled and a written -3.0 arrives
    // as -3. Any type other than "Numeric" gets the Boolean block.
    if (type == "Numeric") {
        entry["NumericValues"] = {{"DefaultValue", 0},    {"MinIntern", -100000}, {"MaxIntern", 100000},
                                  {"MinExtern", -100000}, {"MaxExtern", 100000},  {"DecimalCount", 2}};
    } else {
        entry["BooleanValues"] = {{"DefaultValue", false}};
    }
    return entry;
}

class BrimsetInHostTest : public SystemService::Testing::InHostDriverTest {
protected:
    BrimsetInHostTest() {
        // The simulated PLC is reached through free functions rather than an object of the
        // fixture, so it is reset before its variable is set.
        BPApiSimReset();
        std::int32_t const level = 40;
        BPApiSimSetVariable("Tank.Level", 4, &level, sizeof level);
        peer.setApplications({{{"id", "7"}, {"type", "iec"}, {"pluginType", "codesys"}}});
        peer.setVariables("7", {iecVariable("21", "Speed", "3.5", "REAL"), iecVariable("22", "Pump", "TRUE", "BOOL"),
                                iecVariable("23", "Note", "x", "STRING")});
        useTags({tag("Numeric", 1, "Speed", WEB_DRIVER_ID, "Speed"), tag("Boolean", 2, "Pump", WEB_DRIVER_ID, "Pump"),
                 tag("Numeric", 3, "Level", STUDIO_DRIVER_ID, "Tank.Level")});
        // The peer's port is known only at run time, so the configuration is written here, before
        // the test calls startHost.
        folders.writeJson(folders.project() / "driver-brimset-web" / "configuration.json",
                          {{"serviceParameter", {{"port", peer.port()}, {"PollInterval", 50}}}});
    }

    IecRuntimeTestPeer peer;
};

}  // namespace

TEST_F(BrimsetInHostTest, RuntimeValuesReachTheTagCacheAndWritesReachTheRuntimes) {
    startHost();
    ASSERT_TRUE(eventually(
        [&] { return shows("2_1", TagValue(3.5)) && shows("1_2", TagValue(true)) && shows("2_3", TagValue(40.0)); },
        30s))
        << log.dump();

    // The writes wait until the first values have shown, so the later checks see a change from
    // 3.5, true and 40.
    write("2_1", TagValue(1.25));
    write("1_2", TagValue(false));
    write("2_3", TagValue(-3.0));
    ASSERT_TRUE(eventually(
        [&] {
            std::int32_t level = 0;
            unsigned char buffer[256] = {};
            BPApiSimGetVariable("Tank.Level", buffer);
            std::memcpy(&level, buffer, sizeof level);
            // The runtime receives texts: a REAL has six decimals, so 1.25 becomes "1.250000", and
            // a BOOL is lower case, though the peer first listed "TRUE".
            return peer.value("7", "Speed") == "1.250000" && peer.value("7", "Pump") == "false" && level == -3;
        },
        30s));
    // Reaching the runtimes is not enough: the tag cache must show the new values too.
    ASSERT_TRUE(eventually(
        [&] { return shows("2_1", TagValue(1.25)) && shows("1_2", TagValue(false)) && shows("2_3", TagValue(-3.0)); },
        30s))
        << log.dump();
}

}  // namespace OstrelIot
