#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// One logged tag element.
struct LoggerTag {
    // Unique tag id (tag id, "_", element index).
    std::string id;
    // Dead band: a smaller change is not logged.
    double threshold = 0;

    bool operator==(LoggerTag const&) const = default;
};

struct LoggerDefinition {
    std::string id;
    std::vector<LoggerTag> tags;
    // Milliseconds.
    std::uint64_t scanRate = 0;
    bool hasChecksum = false;
    // A tag that triggers logging by hand.
    std::optional<std::string> manualTagId;
    // Age in days after which samples are deleted.
    std::optional<std::uint32_t> deleteInterval;
    // A tag holding the batch name.
    std::optional<std::string> chargeNameTagId;

    bool operator==(LoggerDefinition const&) const = default;
};

// The kind of a single logger definition change.
enum class LoggerDefinitionUpdateType : std::int32_t { Created = 0, Updated = 1, Removed = 2 };

}  // namespace OstrelIot
