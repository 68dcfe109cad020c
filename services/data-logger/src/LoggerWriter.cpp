#include "LoggerWriter.hpp"

#include "LoggableState.hpp"

#include "ostrel/sqlite/TagValueBinding.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace OstrelIot::DataLogger {

namespace {
bool leftDeadband(double threshold, TagValue const& newValue, TagValue const& storedValue) {
    if (!newValue.isNumber() || !storedValue.isNumber() || threshold == 0) return true;
    double const difference = std::fabs(newValue.get<double>() - storedValue.get<double>());
    // A difference that is no number (NaN, infinities) is written.
    return !(threshold > difference);
}

// NaN included, which equals nothing.
bool sameValue(TagValue const& a, TagValue const& b) {
    if (a == b) return true;
    return a.isNumber() && b.isNumber() && std::isnan(a.get<double>()) && std::isnan(b.get<double>());
}
}  // namespace

LoggerWriter::LoggerWriter(std::shared_ptr<ILoggerDAO> dao, std::vector<LoggerTag> tags, std::uint32_t loggerId,
                           bool hasChecksum, bool enabled, std::shared_ptr<ChecksumHelper const> checksum)
    : dao(std::move(dao)),
      checksum(std::move(checksum)),
      loggerId(loggerId),
      hasChecksum(hasChecksum),
      enabled(enabled),
      tags(std::move(tags)) {
    std::stable_sort(this->tags.begin(), this->tags.end(),
                     [](LoggerTag const& a, LoggerTag const& b) { return a.id < b.id; });
    auto const repeated = std::unique(this->tags.begin(), this->tags.end(),
                                      [](LoggerTag const& a, LoggerTag const& b) { return a.id == b.id; });
    this->tags.erase(repeated, this->tags.end());
    this->tags.shrink_to_fit();
    elements.resize(this->tags.size());
}

std::optional<std::size_t> LoggerWriter::positionOf(std::string const& uniqueTagId) const {
    auto const found = std::lower_bound(tags.begin(), tags.end(), uniqueTagId,
                                        [](LoggerTag const& tag, std::string const& id) { return tag.id < id; });
    if (found == tags.end() || found->id != uniqueTagId) return std::nullopt;
    return static_cast<std::size_t>(found - tags.begin());
}

void LoggerWriter::setValueAt(std::size_t position, TagFieldValue const& value) {
    auto& element = elements.at(position);
    element.pending = value;
    if (!element.hasPending) {
        element.hasPending = true;
        ++pendingCount;
    }
}

void LoggerWriter::update() {
    if (!enabled || pendingCount == 0) return;
    batch.clear();
    batchElements.clear();
    for (std::size_t position = 0; position < elements.size(); ++position) {
        auto& element = elements[position];
        if (!element.hasPending) continue;
        auto const& value = element.pending;
        // The value that was stored, published again (the current values
        // handed to the writers when the definitions change, a tag cache
        // that sends all its values): the row is in the database already.
        if (element.hasStored && value.timestamp == element.storedTime && sameValue(value.value, element.stored)) {
            continue;
        }
        if (isLoggableState(value.state) && element.hasStored &&
            !leftDeadband(tags[position].threshold, value.value, element.stored)) {
            continue;
        }
        // The checksum covers the value as the row will hold it: a NaN is
        // stored as no value, and the row must check as it reads back.
        auto stored = storedForm(value.value);
        auto sum = hasChecksum ? checksum->createChecksum(value.timestamp, stored) : std::string{};
        batch.push_back(WriteRequest{loggerId, tags[position].id, std::move(stored), value.timestamp, std::move(sum)});
        batchElements.push_back(position);
    }
    // Nothing moved far enough: the values stay pending for the next scan.
    if (batch.empty()) return;
    // The rows are the database's now: what the file cannot take yet it
    // keeps and writes later, so they count as stored for the deadband.
    dao->writeValues(std::move(batch));
    batch.clear();
    for (auto const position : batchElements) {
        auto& element = elements[position];
        element.stored = element.pending.value;
        element.storedTime = element.pending.timestamp;
        element.hasStored = true;
    }
    for (auto& element : elements) element.hasPending = false;
    pendingCount = 0;
}

namespace {
// A warning per merge would flood the log exactly when the logger is short
// of time.
constexpr auto MERGE_WARNING_INTERVAL = std::chrono::minutes(1);

unsigned long long millisecondsUntil(std::chrono::steady_clock::time_point when) {
    auto const left = when - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<unsigned long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}
}  // namespace

WriteCycle::WriteCycle(std::shared_ptr<ILoggerDAO> dao, std::shared_ptr<ServiceAsioHandler> handler)
    : dao(std::move(dao)), handler(std::move(handler)), alive(std::make_shared<WriteCycle*>(this)) {}

void WriteCycle::afterScan(std::uint64_t mergedScans) {
    if (mergedScans > 0) {
        merged += mergedScans;
        unreported += mergedScans;
        auto const now = std::chrono::steady_clock::now();
        if (!lastWarning || now - *lastWarning >= MERGE_WARNING_INTERVAL) {
            spdlog::warn("data-logger: Writing fell behind: {} scans merged into later ones", unreported);
            unreported = 0;
            lastWarning = now;
        }
    }
    if (armed) return;
    auto const due = dao->commitDue();
    if (!due) return;
    armed = true;
    std::weak_ptr<WriteCycle*> weak = alive;
    handler->callInContextTimer(millisecondsUntil(*due), [weak] {
        if (auto const self = weak.lock(); self && *self) (*self)->commitWhenDue();
    });
}

// The group may have been committed and a new one begun since the timer was
// armed: that one is due later.
void WriteCycle::commitWhenDue() {
    armed = false;
    auto const due = dao->commitDue();
    if (!due) return;
    if (*due <= std::chrono::steady_clock::now()) {
        try {
            dao->commit();
        } catch (std::runtime_error const&) {
            spdlog::error("data-logger: Couldn't write into database");
        }
        return;
    }
    afterScan(0);
}

AsioLoggerWriterDecorator::AsioLoggerWriterDecorator(std::unique_ptr<ILoggerWriter> writer,
                                                     std::shared_ptr<ServiceAsioHandler> handler,
                                                     std::uint64_t scanRate, std::shared_ptr<WriteCycle> cycle)
    : writer(std::move(writer)),
      handler(std::move(handler)),
      period(static_cast<std::chrono::milliseconds::rep>(scanRate)),
      cycle(std::move(cycle)),
      nextScan(std::chrono::steady_clock::now()),
      alive(std::make_shared<AsioLoggerWriterDecorator*>(this)) {
    update();
}

AsioLoggerWriterDecorator::~AsioLoggerWriterDecorator() { *alive = nullptr; }

void AsioLoggerWriterDecorator::update() {
    try {
        writer->update();
    } catch (std::runtime_error const&) {
        spdlog::error("data-logger: Couldn't write into database");
    }
    // The scans this one missed: their values are in it already.
    auto const now = std::chrono::steady_clock::now();
    nextScan += period;
    std::uint64_t merged = 0;
    if (period.count() > 0 && now > nextScan) {
        auto const behind = (now - nextScan) / period;
        merged = static_cast<std::uint64_t>(behind);
        nextScan += behind * period;
    }
    if (cycle) cycle->afterScan(merged);
    std::weak_ptr<AsioLoggerWriterDecorator*> weak = alive;
    handler->callInContextTimer(millisecondsUntil(nextScan), [weak] {
        if (auto const self = weak.lock(); self && *self) (*self)->update();
    });
}

LoggerWriterFactory::LoggerWriterFactory(std::shared_ptr<ILoggerDAO> dao, std::shared_ptr<ServiceAsioHandler> handler,
                                         std::shared_ptr<ChecksumHelper const> checksum)
    : dao(dao), handler(handler), checksum(std::move(checksum)), cycle(std::make_shared<WriteCycle>(dao, handler)) {}

std::unique_ptr<ILoggerWriter> LoggerWriterFactory::create(std::vector<LoggerTag> tags, std::uint32_t loggerId,
                                                           std::uint64_t scanRate, bool hasChecksum, bool enabled) {
    return std::make_unique<AsioLoggerWriterDecorator>(
        std::make_unique<LoggerWriter>(dao, std::move(tags), loggerId, hasChecksum, enabled, checksum), handler,
        scanRate, cycle);
}

}  // namespace OstrelIot::DataLogger
