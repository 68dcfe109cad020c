#pragma once

#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace OstrelIot {

// How a time point is handed to a client.
enum class DateConvertType : std::int32_t {
    // "%FT%T" in UTC with milliseconds, e.g. 2023-05-04T10:20:30.250
    IsoText = 0,
    // "/Date(<ms>)/", the date form of the operator front end
    JsonDate = 1,
    // milliseconds since the epoch as a number
    Milliseconds = 2,
};

class BasicTimePointHelper {
public:
    // No time gives a value without content; so does an unknown form.
    static TagValue convertDate(std::optional<TimePoint> const& time, DateConvertType form);
    // "%FT%T" in UTC, seconds with three decimals.
    static std::string toIsoText(TimePoint time);
};

class BasicTimePointHelperConv {
public:
    // "%FT%T" in UTC, a fraction of seconds taken to the millisecond. Text
    // that does not parse gives the epoch: stored files carry dates that were
    // never validated, and a bad date must not cost the whole record.
    static TimePoint fromString(std::string const& text);
};

}  // namespace OstrelIot
