#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/FileJournal.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

class FileJournal : public ::testing::Test {
protected:
    TempHome home;
    fs::path const project = home.path() / "project" / "driver" / "configuration.json";
    fs::path const device = home.path() / "device" / "driver-configuration.json";

    void SetUp() override {
        writeTextFile(project, "project old");
        writeTextFile(device, "device old");
    }
    // Every file left below the home folder, by name, the journals' included.
    std::vector<std::string> filesLeft() const {
        std::vector<std::string> names;
        for (auto const& entry : fs::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The state a kill leaves after the journal reached the disk: the new
    // texts beside their files and a journal naming them; `placed` of them
    // already in place.
    void cutShortAfterTheJournal(std::size_t placed) const {
        auto const projectBeside = writeFileBeside(project, "project new");
        auto const deviceBeside = writeFileBeside(device, "device new");
        auto list = nlohmann::json::array();
        for (auto const& file : {projectBeside, deviceBeside}) {
            list.push_back({{"target", file.target.string()}, {"written", file.written.string()}});
        }
        writeTextFile(fileJournalFolder() / "1-0.journal", list.dump());
        if (placed > 0) fs::rename(projectBeside.written, projectBeside.target);
        if (placed > 1) fs::rename(deviceBeside.written, deviceBeside.target);
    }
};

}  // namespace

TEST_F(FileJournal, WritesBothFilesAndLeavesNothingBeside) {
    writeFilesTogether({{project, "project new"}, {device, "device new"}});
    EXPECT_EQ(readTextFile(project), "project new");
    EXPECT_EQ(readTextFile(device), "device new");
    EXPECT_EQ(filesLeft(), (std::vector<std::string>{"configuration.json", "driver-configuration.json"}));
}

// The second file cannot be written (a file stands where its folder
// should be): the first keeps its old text, and no new file stays beside it.
TEST_F(FileJournal, AChangeThatCannotBeWrittenWholeChangesNeitherFile) {
    writeTextFile(home.path() / "blocked", "a file");
    EXPECT_THROW(writeFilesTogether({{project, "project new"}, {home.path() / "blocked" / "file.json", "new"}}),
                 fs::filesystem_error);
    EXPECT_EQ(readTextFile(project), "project old");
    EXPECT_EQ(filesLeft(), (std::vector<std::string>{"blocked", "configuration.json", "driver-configuration.json"}));
}

// The start completes a change whose journal reached the disk, however far
// its renames came, and a change without one leaves its new files to the
// removal of interrupted writes: both files are old or both new.
TEST_F(FileJournal, TheStartCompletesAJournalWhereverItWasCut) {
    for (std::size_t placed : {0u, 1u, 2u}) {
        SCOPED_TRACE(placed);
        writeTextFile(project, "project old");
        writeTextFile(device, "device old");
        cutShortAfterTheJournal(placed);
        LogCapture log;
        EXPECT_EQ(settleFileJournals(), 1u);
        EXPECT_TRUE(log.contains("system: Completed 1 change(s) of several files that a stop cut short"))
            << log.dump();
        EXPECT_EQ(readTextFile(project), "project new");
        EXPECT_EQ(readTextFile(device), "device new");
        EXPECT_EQ(filesLeft(), (std::vector<std::string>{"configuration.json", "driver-configuration.json"}));
    }

    writeFileBeside(project, "project new, never journaled");
    EXPECT_EQ(settleFileJournals(), 0u);
    EXPECT_EQ(removeLeftoverTemporaryFiles(home.path()), 1u);
    EXPECT_EQ(readTextFile(project), "project new");
}

// A journal that cannot be read is left for a look and named once per start;
// the other journals are completed.
TEST_F(FileJournal, AJournalThatCannotBeReadIsLoggedAndKept) {
    writeTextFile(fileJournalFolder() / "2-0.journal", "{ broken");
    cutShortAfterTheJournal(0);
    LogCapture log;
    EXPECT_EQ(settleFileJournals(), 1u);
    EXPECT_TRUE(log.contains("system: Couldn't complete the change of files in ")) << log.dump();
    EXPECT_TRUE(fs::exists(fileJournalFolder() / "2-0.journal"));
    EXPECT_EQ(readTextFile(device), "device new");
}
