/*
 * Converts between millisecond or second counts since 1970, calendar fields and formatted date
 * text for scripts, and adds intervals to either form. Each call fetches pointers to its
 * arguments, computes in 64-bit integers or the date library's time points, and writes results
 * back through those pointers, returning 0 or a negative code; timeToAbs and time return the
 * computed number itself. Text goes through stringToTimePoint on the way in and a
 * BoundedTextBuffer on the way out, and both interval calls share calcDateAdd. Nothing is kept
 * between calls. Clock and zone are read afresh where a call needs them.
 */
#include "DateTimeSystemCalls.hpp"

#include "BoundedText.hpp"
#include "ParameterHelper.hpp"

#include <date/date.h>

#include <cmath>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace OstrelIot::Scripter::SystemCalls {

namespace {

using P = ParameterHelper;
using Nanoseconds = std::chrono::nanoseconds;
using Milliseconds = std::chrono::milliseconds;
using TimePoint = date::sys_time<Nanoseconds>;

SystemCallValue result(double number) { return numberResult(number); }

// Nanoseconds since 1970 in 64 bits reach to the year 2262: later times
// stand still there, except where an interval is added ("DateAdd",
// "DateStringAdd"), which answers -3 for a time out of range.
constexpr std::uint64_t MAX_MILLISECONDS = 9'223'372'036'854;

// The cap comes before the change to nanoseconds, which multiplies by 1,000,000: 9'223'372'036'854
// ms becomes 9'223'372'036'854'000'000 ns, just under the largest signed 64-bit number.
TimePoint fromMilliseconds(double milliseconds) {
    return TimePoint{Milliseconds(static_cast<std::int64_t>(std::min(toCount(milliseconds), MAX_MILLISECONDS)))};
}

// The fraction of a millisecond is cut toward zero, so times before 1970 move up: -1.5 ms gives
// -1.
double toMilliseconds(TimePoint time) {
    return static_cast<double>(std::chrono::duration_cast<Milliseconds>(time.time_since_epoch()).count());
}

struct LocalZone {
    std::int64_t offsetMinutes;
    bool daylightSaving;
};

// The offset is the one in force at the moment of the call, daylight saving included, whatever
// time the caller then converts. A negative tm_isdst means the system does not know, and it counts
// as no daylight saving.
LocalZone localZoneNow() {
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {static_cast<std::int64_t>(local.tm_gmtoff) / 60, local.tm_isdst > 0};
}

// Both interval calls come through here before calcDateAdd, whose switch relies on a version of 0
// to 6. The exception's value, -2, is what the script receives.
unsigned checkedVersion(double version) {
    auto const index = toSmallIndex(version);
    if (index > 6) {
        throw SystemCallParameterException("Invalid value for parameter Version. Valid values are in range [0, 6]",
                                           -2.0);
    }
    return index;
}

// The amount's count, of which the low 32 bits are a signed number.
int amountOf(double amount) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(toCount(amount))); }

// Casting a double outside the range of int is undefined in C++, so NaN becomes 0 and large values
// stop at the limits before the cast. Within the range the fraction is dropped: 2.9 gives 2 and
// -2.9 gives -2.
std::int32_t truncatedInt(double number) {
    if (std::isnan(number)) return 0;
    if (number >= 2147483647.0) return 2147483647;
    if (number <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(number);
}

}  // namespace

// Versions 0 to 4 add a fixed length (millisecond, second, minute, hour, day); 5 adds calendar
// months and 6 calendar years, keeping the time of day. The result may lie before 1970, as the
// amount can be negative. Empty means out of range, which the callers turn into -3.
std::optional<double> DateTimeSystemCalls::calcDateAdd(double milliseconds, int version, int amount) {
    // In whole milliseconds of 64 bits: no product of an amount and a unit
    // can pass them, so a time past what nanoseconds hold is seen, not
    // wrapped around.
    auto const count = toCount(milliseconds);
    if (count > MAX_MILLISECONDS) return std::nullopt;
    auto const start = static_cast<std::int64_t>(count);
    constexpr std::int64_t unitMilliseconds[] = {1, 1000, 60'000, 3'600'000, 86'400'000};
    std::int64_t added = 0;
    switch (version) {
        case 0:
        case 1:
        case 2:
        case 3:
        // The largest product, about 2^31 days of 86'400'000 ms, is near 1.9e17 and far inside 64
        // bits, so the range check after the switch sees the true sum.
        case 4: added = start + amount * unitMilliseconds[version]; break;
        case 5:
        case 6: {
            constexpr std::int64_t dayMilliseconds = 86'400'000;
            auto const dayCount = start / dayMilliseconds;
            auto const timeOfDay = start - dayCount * dayMilliseconds;
            date::year_month_day const date{date::sys_days{date::days{dayCount}}};
            // The date becomes one running count of months, from which year and month are split
            // again. 31 January 2024 plus one month is 2024 * 12 + 0 + 1 = 24289, which gives year
            // 2024 and month 24289 - 24288 + 1 = 2.
            auto const months = static_cast<std::int64_t>(static_cast<int>(date.year())) * 12 +
                                static_cast<unsigned>(date.month()) - 1 +
                                (version == 5 ? std::int64_t{amount} : std::int64_t{amount} * 12);
            // Division rounds down for negative counts too, so the month stays within 1 to 12: -1
            // gives year -1 and month 12.
            auto const year = months >= 0 ? months / 12 : -((-months + 11) / 12);
            // Beyond these years no nanosecond time exists; the exact bound
            // follows below.
            if (year < 1677 || year > 2262) return std::nullopt;
            date::year_month_day moved{date::year{static_cast<int>(year)},
                                       date::month{static_cast<unsigned>(months - year * 12 + 1)}, date.day()};
            // A day the target month lacks becomes that month's last day: 31 January 2024 plus one
            // month gives 29 February 2024.
            if (!moved.ok()) moved = moved.year() / moved.month() / date::last;
            added = date::sys_days(moved).time_since_epoch().count() * dayMilliseconds + timeOfDay;
            break;
        }
        default:
            throw std::logic_error("Invalid version for dateAdd. This should have been checked before. This is a bug");
    }
    // The lower bound matters for negative amounts, which can carry the sum far before 1970.
    if (added > static_cast<std::int64_t>(MAX_MILLISECONDS) || added < -static_cast<std::int64_t>(MAX_MILLISECONDS)) {
        return std::nullopt;
    }
    return static_cast<double>(added);
}

// g++ 12 at -O2 and above, once date::from_stream is inlined here, reports
// the seconds it reads for "%S" ('S' in date.h's from_stream) as maybe
// uninitialised. They are, when the read fails, but the library then only
// rounds them into a value it throws away, as the stream has failed. The
// header comes in as a system header, yet this warning is given where the
// code was inlined: it is silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<TimePoint> DateTimeSystemCalls::stringToTimePoint(std::string const& text, std::string const& format) {
    // What the date library's parse into a time point does, with a look at
    // the date before it becomes nanoseconds, which hold the years 1677 to
    // 2262 only.
    std::istringstream stream(text);
    date::fields<Nanoseconds> fields{};
    // A format without a time of day leaves the time fields at zero, so the text stands for
    // midnight.
    fields.has_tod = true;
    std::chrono::minutes offset{};
    date::from_stream(stream, format.c_str(), fields, static_cast<std::string*>(nullptr), &offset);
    // A format that yields no date leaves ymd invalid, so it is refused here as a failed read is.
    if (stream.fail() || stream.bad() || !fields.ymd.ok() || !fields.tod.in_conventional_range()) return std::nullopt;
    // The offset read from the text is subtracted to reach UTC: 12:00 with +0200 counts as 10:00.
    // The sum is made in seconds because nanoseconds could already overflow for a far year.
    auto const seconds = static_cast<std::int64_t>(date::sys_days(fields.ymd).time_since_epoch().count()) * 86'400 -
                         offset.count() * 60 +
                         std::chrono::duration_cast<std::chrono::seconds>(fields.tod.to_duration()).count();
    // One second below the whole seconds that nanoseconds can hold, as the fraction dropped from
    // the sum above comes back in the returned time.
    constexpr std::int64_t maxSeconds = 9'223'372'035;
    if (seconds > maxSeconds || seconds < -maxSeconds) return std::nullopt;
    return date::sys_days(fields.ymd) - offset + fields.tod.to_duration();
}
#pragma GCC diagnostic pop

// Splits a count into UTC calendar fields, with no shift to local time. A numeric eighth argument
// selects the unit: with it the count is in milliseconds and the argument receives the remainder,
// without it the count is in seconds. 90061 seconds gives 2 January 1970, 01:01:01.
SystemCallValue DateTimeSystemCalls::absToTime(SystemCallValues& values) {
    double* time = nullptr;
    double* day = nullptr;
    double* month = nullptr;
    double* year = nullptr;
    double* hour = nullptr;
    double* minute = nullptr;
    double* second = nullptr;
    P::extractParameters(values, -1.0, &time, &day, &month, &year, &hour, &minute, &second);
    double* millisecond = nullptr;
    if (values.size() > 7 && values[7] &&
        (std::holds_alternative<double>(*values[7]) || std::holds_alternative<std::int32_t>(*values[7]))) {
        millisecond = P::number(values, 7, -1.0);
    }
    auto const count = toCount(*time);
    // Seconds are capped before the multiplication by 1000, so a huge count cannot wrap around.
    auto const point = millisecond
                           ? fromMilliseconds(static_cast<double>(count))
                           : fromMilliseconds(static_cast<double>(std::min(count, MAX_MILLISECONDS / 1000) * 1000));
    auto const dayPoint = date::floor<date::days>(point);
    date::year_month_day const date{dayPoint};
    date::hh_mm_ss<Nanoseconds> const clock{point - dayPoint};
    *day = static_cast<unsigned>(date.day());
    *month = static_cast<unsigned>(date.month());
    *year = static_cast<int>(date.year());
    *hour = static_cast<double>(clock.hours().count());
    *minute = static_cast<double>(clock.minutes().count());
    *second = static_cast<double>(clock.seconds().count());
    if (millisecond)
        *millisecond = static_cast<double>(std::chrono::duration_cast<Milliseconds>(clock.subseconds()).count());
    return result(0);
}

// The reverse of absToTime, returning the count instead of writing it to an argument. A numeric
// seventh argument makes the result milliseconds: 2 January 1970, 01:01:01 gives 90061, and with
// 500 as that argument 90061500.
SystemCallValue DateTimeSystemCalls::timeToAbs(SystemCallValues& values) {
    double* day = nullptr;
    double* month = nullptr;
    double* year = nullptr;
    double* hour = nullptr;
    double* minute = nullptr;
    double* second = nullptr;
    P::extractParameters(values, -1.0, &day, &month, &year, &hour, &minute, &second);
    // Day and month keep their low 8 bits, the year its low 16: the widths of
    // the calendar fields. The date is not checked: day 0 is the last day of
    // the month before.
    date::year_month_day const date{date::year(static_cast<std::int16_t>(truncatedInt(*year))),
                                    date::month(static_cast<std::uint8_t>(truncatedInt(*month))),
                                    date::day(static_cast<std::uint8_t>(truncatedInt(*day)))};
    auto const days = static_cast<std::int64_t>(date::sys_days(date).time_since_epoch().count());
    // Hours, minutes and seconds are not limited to their usual ranges but carry over: hour 25 on
    // 1 January 1970 equals hour 1 on 2 January. The 64-bit day count makes the whole sum 64-bit.
    auto const seconds = ((days * 24 + truncatedInt(*hour)) * 60 + truncatedInt(*minute)) * 60 + truncatedInt(*second);
    if (values.size() > 6 && values[6] &&
        (std::holds_alternative<double>(*values[6]) || std::holds_alternative<std::int32_t>(*values[6]))) {
        auto const milliseconds = seconds * 1000 + truncatedInt(*P::number(values, 6, -1.0));
        return result(static_cast<double>(milliseconds));
    }
    return result(static_cast<double>(seconds));
}

SystemCallValue DateTimeSystemCalls::time(SystemCallValues& values) {
    double* index = nullptr;
    P::extractParameters(values, -1.0, &index);
    auto const field = toSmallIndex(*index);
    if (field > 12) {
        throw SystemCallParameterException("Invalid value for parameter Index. Valid values are in range [0, 12]",
                                           -1.0);
    }
    auto const zone = localZoneNow();
    auto const utc = std::chrono::time_point_cast<Nanoseconds>(std::chrono::system_clock::now());
    // Shifting the UTC point by the offset lets the UTC calendar functions below yield local
    // fields.
    auto const local = utc + std::chrono::minutes(zone.offsetMinutes);
    auto const dayPoint = date::floor<date::days>(local);
    date::year_month_day const date{dayPoint};
    date::hh_mm_ss<Nanoseconds> const clock{local - dayPoint};
    auto const wholeSeconds = [](auto point) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(point.time_since_epoch()).count());
    };
    // Fields 10 and 11 take this hour off; fields 12 and 8 are the same counts without it. At an
    // offset of 120 minutes with daylight saving, field 8 is UTC plus 7200 and field 11 UTC plus
    // 3600.
    double const saving = zone.daylightSaving ? 3600 : 0;
    switch (field) {
        case 0: return result(static_cast<unsigned>(date.day()));
        case 1: return result(static_cast<unsigned>(date.month()));
        case 2: return result(static_cast<int>(date.year()));
        case 3: return result(date::weekday(dayPoint).c_encoding());
        case 4: {
            auto const sinceEpoch = local.time_since_epoch();
            auto const years = date::floor<date::years>(sinceEpoch);
            return result(static_cast<double>(std::chrono::duration_cast<date::days>(sinceEpoch - years).count()));
        }
        case 5: return result(static_cast<double>(clock.hours().count()));
        case 6: return result(static_cast<double>(clock.minutes().count()));
        case 7: return result(static_cast<double>(clock.seconds().count()));
        case 8: return result(wholeSeconds(local));
        case 9:
            return result(static_cast<double>(std::chrono::duration_cast<Milliseconds>(clock.subseconds()).count()));
        case 10: return result(wholeSeconds(utc) - saving);
        case 11: return result(wholeSeconds(local) - saving);
        default: return result(wholeSeconds(utc));
    }
}

// Works in milliseconds and overwrites the argument: at an offset of 120 minutes, 0 becomes
// 7200000.
SystemCallValue DateTimeSystemCalls::timeUtcToLocal(SystemCallValues& values) {
    double* time = nullptr;
    P::extractParameters(values, -1.0, &time);
    auto const milliseconds = static_cast<std::int64_t>(std::min(toCount(*time), MAX_MILLISECONDS));
    *time = static_cast<double>(milliseconds + localZoneNow().offsetMinutes * 60'000);
    return result(0);
}

// The result has no lower limit: 0 at an offset of 60 minutes becomes -3600000.
SystemCallValue DateTimeSystemCalls::timeLocalToUtc(SystemCallValues& values) {
    double* time = nullptr;
    P::extractParameters(values, -1.0, &time);
    auto const milliseconds = static_cast<std::int64_t>(std::min(toCount(*time), MAX_MILLISECONDS));
    *time = static_cast<double>(milliseconds - localZoneNow().offsetMinutes * 60'000);
    return result(0);
}

SystemCallValue DateTimeSystemCalls::dateAdd(SystemCallValues& values) {
    P::requireCount(values, 3, -1.0);
    double* time = nullptr;
    double* version = nullptr;
    double* amount = nullptr;
    P::extractParameters(values, -1.0, &time, &version, &amount);
    auto const unit = checkedVersion(*version);
    auto const added = calcDateAdd(*time, static_cast<int>(unit), amountOf(*amount));
    // The argument is written only after this check, so a script keeps its old time when it gets
    // -3.
    if (!added) return result(-3);
    *time = *added;
    return result(0);
}

SystemCallValue DateTimeSystemCalls::dateStringAdd(SystemCallValues& values) {
    P::requireCount(values, 4, -1.0);
    std::string* text = nullptr;
    std::string* format = nullptr;
    double* version = nullptr;
    double* amount = nullptr;
    P::extractParameters(values, -1.0, &text, &format, &version, &amount);
    auto const unit = checkedVersion(*version);
    auto const parsed = stringToTimePoint(*text, *format);
    // Unreadable text shares -3 with a result out of range, whereas dateToAbs answers -2 for it.
    if (!parsed) return result(-3);
    auto const added = calcDateAdd(toMilliseconds(*parsed), static_cast<int>(unit), amountOf(*amount));
    if (!added) return result(-3);
    // The time's precision decides how "%S" is written: milliseconds here give three decimals, as
    // in 05.000, while dateToString passes nanoseconds and gets nine.
    date::sys_time<Milliseconds> const time{Milliseconds(static_cast<std::int64_t>(*added))};
    BoundedTextBuffer buffer;
    std::ostream stream(&buffer);
    // A format the date library can read but not write: the date text stays.
    date::to_stream(stream, format->c_str(), time);
    if (stream.fail()) return result(-3);
    *text = buffer.take();
    return result(0);
}

SystemCallValue DateTimeSystemCalls::dateToString(SystemCallValues& values) {
    double* time = nullptr;
    std::string* format = nullptr;
    std::string* formatted = nullptr;
    P::extractParameters(values, -1.0, &time, &format, &formatted);
    BoundedTextBuffer buffer;
    std::ostream stream(&buffer);
    date::to_stream(stream, format->c_str(), fromMilliseconds(*time));
    // The stream also fails when the text would pass the buffer's limit; checking before the
    // assignment leaves the script's text untouched.
    if (stream.fail()) return result(-3);
    *formatted = buffer.take();
    return result(0);
}

SystemCallValue DateTimeSystemCalls::dateToAbs(SystemCallValues& values) {
    std::string* text = nullptr;
    std::string* format = nullptr;
    double* time = nullptr;
    P::extractParameters(values, -1.0, &text, &format, &time);
    auto const parsed = stringToTimePoint(*text, *format);
    if (!parsed) return result(-2);
    *time = toMilliseconds(*parsed);
    return result(0);
}

}  // namespace OstrelIot::Scripter::SystemCalls
