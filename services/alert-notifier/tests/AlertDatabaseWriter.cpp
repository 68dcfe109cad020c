// Raises alerts in the database of a folder as fast as it can and reports
// each one whose creation returned as "created <id> <creation ms>", so that
// a test can kill it at any moment and check what the file kept.
#include "AlertDatabaseFixture.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace OstrelIot;
using namespace OstrelIot::AlertNotifier;

int main(int argc, char** argv) {
    if (argc != 3) {
        fmt::print(stderr, "usage: {} <folder> <first creation ms>\n", argv[0]);
        return 2;
    }
    SQLiteAlertDAO dao(std::make_unique<Testing::FolderPathProvider>(argv[1]));
    std::vector<AlertDefinition> definitions;
    for (std::uint64_t number = 1; number <= 5; ++number) {
        AlertDefinition definition;
        definition.number = number;
        definition.runtimeId = "v1";
        definition.texts = {{0, "Alert {1}"}, {1031, "Alarm {1}"}};
        definitions.push_back(definition);
    }
    dao.updateAlertDefinitions(definitions);
    auto const first = std::strtoll(argv[2], nullptr, 10);
    auto const say = [](std::string const& line) {
        // One write per line: a kill never leaves half a line in the pipe.
        if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) std::_Exit(3);
    };
    say("ready\n");
    for (std::int64_t i = 0; i < 10'000'000; ++i) {
        TimePoint const created{std::chrono::milliseconds(first + i)};
        auto const id = dao.createAlert(static_cast<std::uint64_t>(i % 5 + 1), created,
                                        {{"1", static_cast<double>(i)}, {"2", "text"}, {"3", i % 2 == 0}});
        say(fmt::format("created {} {}\n", id, first + i));
    }
    return 0;
}
