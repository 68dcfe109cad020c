// The running program on a project near the element limit: fifteen internal
// numeric arrays of 65,536 elements beside the example's tags, about 983,000
// elements, below the default "maxTagElements" of 1,000,000.

#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <string>

using namespace OstrelIot::Testing::Program;
using nlohmann::json;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::writeTextFile;

namespace {

constexpr int LARGE_ARRAYS = 15;
constexpr int LARGE_ARRAY_SIZE = 65'536;

// The arrays as the tag editor makes them: copies of the example's internal
// numeric tag with their own file index, id and name.
void addLargeArrays(fs::path const& project) {
    auto const file = project / "Tags.json";
    auto tags = json::parse(readTextFile(file));
    auto& list = tags.at("Tags");
    json internal;
    for (auto const& tag : list) {
        if (tag.at("Type") == "Numeric" && tag.at("IOType") == "Merker") {
            internal = tag;
            break;
        }
    }
    ASSERT_FALSE(internal.is_null());
    for (int i = 0; i < LARGE_ARRAYS; ++i) {
        auto tag = internal;
        tag["FileIndex"] = 200 + i;
        tag["UniqueId"] = 50'000 + i;
        tag["Name"] = "Large" + std::to_string(i);
        tag["FieldSize"] = LARGE_ARRAY_SIZE;
        list.push_back(std::move(tag));
    }
    writeTextFile(file, tags.dump());
}

}  // namespace

// A stop that comes while the project starts (its services take the million
// elements, its startup scripts run) ends the program normally and soon.
// The bound leaves room for a loaded machine (such a stop took 10 to 17 s
// with the load at 46 on six cores); the cache's thread, held by the data
// logger's merging of the start's batches, once kept it waiting for minutes.
TEST(LargeProject, AStopDuringTheStartEnds) {
    Installation installation;
    addLargeArrays(installation.projects / "ExamplePlant");
    auto program = installation.start();
    ASSERT_TRUE(program->waitForLog("system: Started service tessal-webserver", 120s)) << program->logTail();
    EXPECT_EQ(program->stop(30s), 0) << program->logTail();
}
