// Logs scans of 100 elements into the database of a folder as fast as it
// can and reports each scan whose write returned as "scan <n>", so that a
// test can kill it at any moment and check what the file kept.
#include "LoggerDatabaseFixture.hpp"

#include "ChecksumHelper.hpp"
#include "LoggerWriter.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

using namespace OstrelIot;
using namespace OstrelIot::DataLogger;

int main(int argc, char** argv) {
    if (argc != 3) {
        fmt::print(stderr, "usage: {} <folder> <first scan>\n", argv[0]);
        return 2;
    }
    auto dao = std::make_shared<SQLiteLoggerDAO>(std::make_unique<OstrelIot::DataLogger::Testing::FolderPathProvider>(argv[1]));
    std::vector<LoggerTag> tags;
    for (int i = 0; i < 100; ++i) tags.push_back(LoggerTag{fmt::format("2_{}_0", i), 0});
    LoggerWriter writer(dao, tags, 1, true, true, std::make_shared<ChecksumHelper const>());
    auto const say = [](std::string const& line) {
        // One write per line: a kill never leaves half a line in the pipe.
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(3);
    };
    say("ready\n");
    for (std::int64_t scan = std::strtoll(argv[2], nullptr, 10);; ++scan) {
        for (auto const& tag : tags) {
            writer.setValue(tag.id, TagFieldValue{0, static_cast<double>(scan), OstrelIot::DataLogger::Testing::at(scan), TagState::OK});
        }
        writer.update();
        say(fmt::format("scan {}\n", scan));
    }
}
