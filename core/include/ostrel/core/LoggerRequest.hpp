#pragma once

#include "ostrel/core/LoggerCompression.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot {

// One logged sample.
struct LoggerPoint {
    TagValue value;
    TimePoint time{};
    std::string tagId;
    // The row's checksum text as stored (empty when the logger keeps none).
    std::string checksum;

    bool operator==(LoggerPoint const&) const = default;
};

// A query for logged samples; the field names are the keys of the trend query.
struct LoggerRequest {
    std::string loggerId;
    std::string tagId;
    TimePoint from{};
    TimePoint to{};
    LoggerCompression compr = LoggerCompression::None;
    // Number of points wanted.
    std::uint32_t valueCount = 0;
    bool duplicatePoints = false;
    bool interpolateBoundaries = false;

    bool operator==(LoggerRequest const&) const = default;
};

}  // namespace OstrelIot
