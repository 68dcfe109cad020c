// g++ 12 sees a seconds field of the date library's parser as possibly
// uninitialised (it is set before it is read). The warning points into
// <chrono>, so it can only be silenced before the first include.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ostrel/core/BasicTimePointHelper.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

namespace OstrelIot {

TagValue BasicTimePointHelper::convertDate(std::optional<TimePoint> const& time, DateConvertType form) {
    if (!time) {
        return {};
    }
    auto const milliseconds = time->time_since_epoch().count();
    switch (form) {
        case DateConvertType::IsoText: return toIsoText(*time);
        case DateConvertType::JsonDate: return fmt::format("/Date({})/", milliseconds);
        case DateConvertType::Milliseconds: return static_cast<double>(milliseconds);
    }
    return {};
}

static_assert(EARLIEST_DATE == date::sys_days{date::year::min() / date::January / 1});
static_assert(LATEST_DATE ==
              date::sys_days{date::year::max() / date::December / 31} + date::days{1} - std::chrono::milliseconds{1});

std::string BasicTimePointHelper::toIsoText(TimePoint time) {
    if (time < EARLIEST_DATE || time > LATEST_DATE) {
        throw std::out_of_range(
            fmt::format("{} ms since 1970 is beyond the years -32767 to 32767", time.time_since_epoch().count()));
    }
    // The year is written by hand: the date library pads a negative year
    // with zeros before its sign ("00-5" for -5), which no parser reads back.
    auto const year = static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(time)}.year());
    return fmt::format("{}{:04}-{}", year < 0 ? "-" : "", year < 0 ? -year : year, date::format("%m-%dT%T", time));
}

TimePoint BasicTimePointHelperConv::fromString(std::string const& text) {
    std::istringstream stream(text);
    TimePoint time{};
    // Up to five digits and a sign: toIsoText writes every year from -32767
    // to 32767, and a plain "%F" reads only four.
    stream >> date::parse("%5FT%T", time);
    if (stream.fail()) {
        return TimePoint{};
    }
    return time;
}

}  // namespace OstrelIot
