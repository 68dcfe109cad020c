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

// The first and the last millisecond that "%FT%T" can be written for: the
// years -32767 to 32767 of the date library. Beyond them its year wraps
// (8.64e15 ms would be written as year 13616).
inline constexpr TimePoint EARLIEST_DATE{std::chrono::milliseconds{-1'096'193'779'200'000}};
inline constexpr TimePoint LATEST_DATE{std::chrono::milliseconds{971'890'963'199'999}};

class BasicTimePointHelper {
public:
    // No time gives a value without content; so does an unknown form.
    static TagValue convertDate(std::optional<TimePoint> const& time, DateConvertType form);
    // "%FT%T" in UTC, seconds with three decimals; a year before 0 as "-"
    // and four or five digits (-0005). Throws std::out_of_range
    // for a time outside EARLIEST_DATE to LATEST_DATE rather than write a
    // text of another year.
    static std::string toIsoText(TimePoint time);
};

class BasicTimePointHelperConv {
public:
    // "%FT%T" in UTC, a fraction of seconds taken to the millisecond, the
    // year as toIsoText writes it (a sign, four or five digits). Text
    // that does not parse gives the epoch: stored files carry dates that were
    // never validated, and a bad date must not cost the whole record.
    static TimePoint fromString(std::string const& text);
};

}  // namespace OstrelIot
