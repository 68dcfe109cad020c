#pragma once

#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/LoggerRequest.hpp"
#include "ostrel/core/Tag.hpp"
#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <cstddef>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::DataLogger {

// A row's value until the group that holds it is committed. A text is the
// one the writers got (every logger of the element and its value waiting
// share it): eight loggers of a text held eight copies of it in their rows.
// A number, a flag or no value is the row's own.
class RowValue {
public:
    RowValue() = default;
    // A value of the row's own.
    template <class Value>
    requires std::constructible_from<TagValue, Value> RowValue(Value&& value) : own(std::forward<Value>(value)) {}
    // Shares the text the element holds.
    explicit RowValue(std::shared_ptr<TagFieldValue const> text) : shared(std::move(text)) {}

    TagValue const& get() const { return shared ? shared->value : own; }
    // The value a shared text lies in, the same for every row that shares
    // it; none for a value of the row's own.
    TagFieldValue const* sharedText() const { return shared.get(); }

private:
    TagValue own;
    std::shared_ptr<TagFieldValue const> shared;
};

// One row for the value table.
struct WriteRequest {
    std::uint32_t loggerId = 0;
    std::string id;
    RowValue value;
    TimePoint dateTime{};
    std::string checksum;
};

using GroupedValues = std::map<TimePoint, std::map<std::string, TagValue>>;

// The logged values, the numeric ids of the logger definitions and the
// retention rule. Used only on the data logger's thread (and by the core's
// first retention pass and its stop rows while that thread does nothing).
//
// The rows of consecutive writes share one transaction, the open group,
// committed once its oldest row is GROUP_COMMIT_AGE old: one transaction per
// scan would write every index page a scan touches once per scan. Whatever
// reads or changes the database commits the group first.
class ILoggerDAO {
public:
    using Clock = std::chrono::steady_clock;
    // About a second: with the scan period that brought its oldest row and
    // the commit in flight, a process killed at the worst moment loses the
    // rows of at most its last 1.2 s.
    static constexpr std::chrono::milliseconds GROUP_COMMIT_AGE{900};

    virtual ~ILoggerDAO() = default;
    // New numeric logger ids and the retention rule of the list, in force at
    // once: a file that takes no write now (its log being started over,
    // another program's lock) stores them with its next transaction, and
    // never a row before the number it carries.
    virtual void setLoggerDefinitions(std::vector<LoggerDefinition> const& definitions) = 0;
    // The rows join the open group and are the database's from here on: a
    // group the file cannot take (a full disk, a lost lock) stays in memory
    // and is written at a later attempt, so this does not fail for that. The
    // group is committed here when it is due, or sooner once it holds more
    // than it may keep.
    virtual void writeValues(std::vector<WriteRequest> requests) = 0;
    // Commits the open group now; nothing when there is none. Raises the
    // database's error; the group's rows are then kept for the next attempt.
    // A database that would keep the loop waiting for a moment (its log
    // being started over) keeps the rows without an error: the group is
    // then still open, and due again soon.
    virtual void commit() = 0;
    // When the open group must be committed (or, after a failure or a
    // commit held back, be tried again); nothing when there is none.
    virtual std::optional<Clock::time_point> commitDue() const = 0;
    // Of each row, whether the database holds it already (its logger,
    // element, time and value), in the file or in the open group: a writer
    // made anew (a start, an edited logger, an element added again) is
    // handed values it may have stored before. One index seek a row: the
    // answer covers the first rows that about `budget` allows, at least a
    // few dozen; the caller asks again for the others.
    virtual std::vector<bool> alreadyStored(std::vector<WriteRequest const*> const& rows, Clock::duration budget) = 0;
    // One row without value and logger per id: logging ended at that time.
    // Also marks the log as stopped at that time (see keepAlive), with an
    // empty list too.
    virtual void logStop(std::vector<std::string> const& ids, TimePoint time) = 0;
    // The file keeps a mark of when the log last ran: every commit moves it
    // in its own transaction, and this, called every ALIVE_PERIOD, moves it
    // in a transaction of its own when no commit has for half of it. A log that
    // ended without logStop (a kill, a power cut) gets its stop rows at that
    // mark at the next start, for the elements of the first definition list,
    // so that a trend does not show the values as logged while nothing ran.
    virtual void keepAlive() = 0;
    static constexpr std::chrono::seconds ALIVE_PERIOD{10};
    // Those stop rows of a killed run are written a turn at a time on the
    // loop (StopRowTurns), whatever loggers run, before any row of this run:
    // rows handed over meanwhile wait in memory. The old mark stays until the
    // last turn, so that a kill between two turns leaves them all for the
    // next start (which skips those written already).
    virtual bool stopRowsLeft() const { return false; }
    // One turn of them, of about the given time at most (and at most
    // ROWS_PER_TURN rows): whether it wrote any. Logs its own failure; the
    // next turn tries again.
    virtual bool writeStopRows(Clock::duration /*budget*/) { return false; }
    // The most rows one turn of bulk work on the loop asks for or writes,
    // about a turn's worth on a fast machine (the budget ends the turn sooner
    // on a slow one).
    static constexpr std::size_t ROWS_PER_TURN = 4096;
    // The rows of one element under one logger (or under none, -1) from
    // "from" to "to", ascending by time; with the boundaries also the nearest
    // row before and the nearest after the span.
    virtual std::vector<LoggerPoint> getByTimeSpan(std::string const& id, std::uint32_t loggerId, TimePoint from,
                                                   TimePoint to, bool withBoundaries) = 0;
    // Every stored value of the ids in the span, of any logger, by time and
    // id; the smallest where one time and id have several.
    virtual GroupedValues getGroupedByTimeStamp(TimePoint from, TimePoint to, std::vector<std::string> const& ids) = 0;
    // The same in slices: the first time stamps from "from" on, at most
    // maxTimes of them, each with every value it has.
    virtual GroupedValues getGroupedSlice(TimePoint from, TimePoint to, std::vector<std::string> const& ids,
                                          std::size_t maxTimes) = 0;
    // The ids (each once, ascending) that have a row of any logger in the span.
    virtual std::vector<std::string> idsWithValues(TimePoint from, TimePoint to,
                                                   std::vector<std::string> const& ids) = 0;
    // One turn of the retention pass, of about the given time at most: true
    // when rows are left for the next turn. Logs its own failure.
    virtual bool deleteOldValues(Clock::duration budget) = 0;
    virtual std::map<std::string, std::uint32_t> getMappedLoggerIds() = 0;
};

}  // namespace OstrelIot::DataLogger
