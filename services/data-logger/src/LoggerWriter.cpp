#include "LoggerWriter.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace OstrelIot::DataLogger {

namespace {
bool isLoggableState(TagState state) {
    auto const number = static_cast<int>(state);
    return number >= 1 && number <= 3;
}

bool leftDeadband(double threshold, TagValue const& newValue, TagValue const& storedValue) {
    if (!newValue.isNumber() || !storedValue.isNumber() || threshold == 0) return true;
    double const difference = std::fabs(newValue.get<double>() - storedValue.get<double>());
    // A difference that is no number (NaN, infinities) is written.
    return !(threshold > difference);
}
}  // namespace

LoggerWriter::LoggerWriter(std::shared_ptr<ILoggerDAO> dao, std::vector<LoggerTag> const& tags, std::uint32_t loggerId,
                           bool hasChecksum, bool enabled, std::shared_ptr<ChecksumHelper const> checksum)
    : dao(std::move(dao)), checksum(std::move(checksum)), loggerId(loggerId), hasChecksum(hasChecksum), enabled(enabled) {
    for (auto const& tag : tags) thresholds.try_emplace(tag.id, tag.threshold);
}

void LoggerWriter::setValue(std::string const& uniqueTagId, TagFieldValue const& value) {
    auto found = byId.find(uniqueTagId);
    if (found == byId.end()) {
        auto const inserted = elements.try_emplace(uniqueTagId).first;
        if (auto const threshold = thresholds.find(uniqueTagId); threshold != thresholds.end()) {
            inserted->second.threshold = threshold->second;
        }
        found = byId.emplace(inserted->first, &inserted->second).first;
    }
    auto& element = *found->second;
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
    for (auto& [id, element] : elements) {
        if (!element.hasPending) continue;
        auto const& value = element.pending;
        if (isLoggableState(value.state) && element.hasStored &&
            !leftDeadband(element.threshold, value.value, element.stored)) {
            continue;
        }
        batch.push_back(WriteRequest{loggerId, id, value.value, value.timestamp,
                                     hasChecksum ? checksum->createChecksum(value.timestamp, value.value)
                                                 : std::string{}});
        batchElements.push_back(&element);
    }
    // Nothing moved far enough: the values stay pending for the next scan.
    if (batch.empty()) return;
    dao->writeValues(batch);
    for (auto* element : batchElements) {
        element->stored = element->pending.value;
        element->hasStored = true;
    }
    for (auto& [id, element] : elements) element.hasPending = false;
    pendingCount = 0;
}

AsioLoggerWriterDecorator::AsioLoggerWriterDecorator(std::unique_ptr<ILoggerWriter> writer,
                                                     std::shared_ptr<ServiceAsioHandler> handler,
                                                     std::uint64_t scanRate)
    : writer(std::move(writer)),
      handler(std::move(handler)),
      scanRate(scanRate),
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
    std::weak_ptr<AsioLoggerWriterDecorator*> weak = alive;
    handler->callInContextTimer(scanRate, [weak] {
        if (auto const self = weak.lock(); self && *self) (*self)->update();
    });
}

LoggerWriterFactory::LoggerWriterFactory(std::shared_ptr<ILoggerDAO> dao, std::shared_ptr<ServiceAsioHandler> handler,
                                         std::shared_ptr<ChecksumHelper const> checksum)
    : dao(std::move(dao)), handler(std::move(handler)), checksum(std::move(checksum)) {}

std::unique_ptr<ILoggerWriter> LoggerWriterFactory::create(std::vector<LoggerTag> tags, std::uint32_t loggerId,
                                                           std::uint64_t scanRate, bool hasChecksum, bool enabled) {
    return std::make_unique<AsioLoggerWriterDecorator>(
        std::make_unique<LoggerWriter>(dao, tags, loggerId, hasChecksum, enabled, checksum), handler, scanRate);
}

}  // namespace OstrelIot::DataLogger
