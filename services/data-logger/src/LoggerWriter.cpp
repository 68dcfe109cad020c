#include "LoggerWriter.hpp"

#include "LoggableState.hpp"

#include "ostrel/sqlite/TagValueBinding.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <variant>

namespace OstrelIot::DataLogger {

namespace {
// The stored mark of a value (LoggerWriter::Element): a number's bits, a
// flag, a text's hash.
std::uint64_t markBits(TagValue const& value) {
    if (auto const* text = std::get_if<std::string>(&value.value)) return std::hash<std::string>{}(*text);
    if (auto const* number = std::get_if<double>(&value.value)) return std::bit_cast<std::uint64_t>(*number);
    return std::get<bool>(value.value) ? 1 : 0;
}

std::uint32_t markTextSize(TagValue const& value) {
    auto const* text = std::get_if<std::string>(&value.value);
    if (text == nullptr) return 0;
    return static_cast<std::uint32_t>(std::min<std::size_t>(text->size(), std::numeric_limits<std::uint32_t>::max()));
}

bool leftDeadband(double threshold, TagValue const& newValue, bool storedIsNumber, double storedNumber) {
    if (!newValue.isNumber() || !storedIsNumber || threshold == 0) return true;
    double const difference = std::fabs(newValue.get<double>() - storedNumber);
    // A difference that is no number (NaN, infinities) is written.
    return !(threshold > difference);
}
}  // namespace

LoggerWriter::LoggerWriter(std::shared_ptr<ILoggerDAO> dao, std::vector<LoggerTag> tags, std::uint32_t loggerId,
                           bool hasChecksum, bool enabled, std::shared_ptr<ChecksumHelper const> checksum)
    : dao(std::move(dao)),
      checksum(std::move(checksum)),
      loggerId(loggerId),
      hasChecksum(hasChecksum),
      enabled(enabled),
      tags(std::move(tags)),
      madeAt(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now())) {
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

void LoggerWriter::setValueAt(std::size_t position, SharedValue value) {
    auto& element = elements.at(position);
    if (!value) return;
    if (!element.pending) ++pendingCount;
    element.pending = std::move(value);
}

// The value that was stored, published again (the current values handed to
// the writers when the definitions change, a tag cache that sends all its
// values): the row is in the database already. Values compare as TagValue
// does (whether it has a value aside), a NaN equal to a NaN; texts by their
// size and hash.
bool LoggerWriter::isStored(Element const& element, TagFieldValue const& value) const {
    if (!element.hasStored || value.timestamp != element.storedTime) return false;
    if (value.value.value.index() != element.storedKind) return false;
    if (auto const* number = std::get_if<double>(&value.value.value)) {
        auto const stored = std::bit_cast<double>(element.storedBits);
        return *number == stored || (std::isnan(*number) && std::isnan(stored));
    }
    return markTextSize(value.value) == element.storedTextSize && markBits(value.value) == element.storedBits;
}

void LoggerWriter::keepStored(Element& element, TagFieldValue const& value) const {
    element.storedBits = markBits(value.value);
    element.storedTextSize = markTextSize(value.value);
    element.storedKind = static_cast<std::uint8_t>(value.value.value.index());
    element.storedHasValue = value.value.hasValue;
    element.storedTime = value.timestamp;
    element.hasStored = true;
}

void LoggerWriter::update() {
    batch.clear();
    batchElements.clear();
    if (enabled && pendingCount > 0) {
        for (std::size_t position = 0; position < elements.size(); ++position) {
            auto& element = elements[position];
            // An element whose first row waits for its look-up keeps its
            // newer values until it is answered.
            if (!element.pending || element.lookingUp) continue;
            auto const& value = *element.pending;
            // Never to be written: let go of it, a text may be long.
            if (isStored(element, value)) {
                element.pending.reset();
                --pendingCount;
                continue;
            }
            bool const storedIsNumber = element.storedHasValue && element.storedKind == 1;
            if (isLoggableState(value.state) && element.hasStored &&
                !leftDeadband(tags[position].threshold, value.value, storedIsNumber,
                              std::bit_cast<double>(element.storedBits))) {
                continue;
            }
            // The checksum covers the value as the row will hold it: a NaN is
            // stored as no value, and the row must check as it reads back. A
            // text is stored as it is, and the row shares it.
            auto row = value.value.isText() ? RowValue(element.pending) : RowValue(storedForm(value.value));
            auto sum = hasChecksum ? checksum->createChecksum(value.timestamp, row.get()) : std::string{};
            batch.push_back(WriteRequest{loggerId, tags[position].id, std::move(row), value.timestamp, std::move(sum)});
            batchElements.push_back(position);
        }
        setAsideFirstRows();
    }
    // Nothing moved far enough: the values stay pending for the next scan.
    bool const scanned = !batch.empty();
    lookUpWithin(LOOK_UP_TURN);
    if (!scanned) return;
    // What waits for its look-up stays.
    pendingCount = 0;
    for (auto& element : elements) {
        if (!element.lookingUp) {
            element.pending.reset();
        } else if (element.pending) {
            ++pendingCount;
        }
    }
}

bool LoggerWriter::lookUp() {
    batch.clear();
    batchElements.clear();
    lookUpWithin(LOOK_UP_TURN);
    return lookUpsLeft();
}

// A writer made anew knows nothing of what its logger stored before (a
// start, an edit that drops an element and one that adds it back): the
// current value it is handed may be the row its logger stored last, with
// its own time, and would be stored twice. The database is asked once per
// element, for its first row (see ILoggerWriter::lookUp); one it holds counts
// as stored. Should it fail to answer, the row is written: twice rather than
// never. Only a row timed up to the writer's making can be one an earlier
// writer stored: the values of a start's devices, read afresh, cost the loop
// no look-up (a device whose clock runs ahead may so get a row twice, as
// before).
void LoggerWriter::setAsideFirstRows() {
    std::size_t kept = 0;
    for (std::size_t row = 0; row < batch.size(); ++row) {
        auto& element = elements[batchElements[row]];
        if (!element.hasStored && batch[row].dateTime <= madeAt) {
            element.lookingUp = true;
            waiting.push_back(Waiting{std::move(batch[row]), batchElements[row], element.pending});
            continue;
        }
        if (kept != row) {
            batch[kept] = std::move(batch[row]);
            batchElements[kept] = batchElements[row];
        }
        ++kept;
    }
    batch.resize(kept);
    batchElements.resize(kept);
}

// The rows of the scan (in `batch`) and the answered rows not stored yet
// are written together, in the order of their elements, as one scan's rows
// are; then the answered elements count as stored.
void LoggerWriter::lookUpWithin(std::chrono::steady_clock::duration budget) {
    std::size_t answered = lookedUp;
    std::vector<bool> stored;
    if (lookUpsLeft()) {
        // Not the whole list at every turn.
        auto const end = std::min(waiting.size(), lookedUp + ILoggerDAO::ROWS_PER_TURN);
        std::vector<WriteRequest const*> asked;
        asked.reserve(end - lookedUp);
        for (auto at = lookedUp; at < end; ++at) asked.push_back(&waiting[at].row);
        try {
            stored = dao->alreadyStored(asked, budget);
        } catch (std::exception const& error) {
            spdlog::warn("data-logger: Couldn't look for rows stored already: {}", error.what());
            stored.assign(asked.size(), false);
        }
        answered = lookedUp + std::min(stored.size(), asked.size());
    }
    std::vector<WriteRequest> rows;
    rows.reserve(batch.size() + (answered - lookedUp));
    auto fromScan = std::size_t{0};
    auto const takeScanRowsBefore = [&](std::size_t position) {
        for (; fromScan < batch.size() && batchElements[fromScan] < position; ++fromScan) {
            rows.push_back(std::move(batch[fromScan]));
        }
    };
    // The answered rows of one scan are in the order of their elements, and
    // those of an earlier scan come before.
    for (auto at = lookedUp; at < answered; ++at) {
        if (stored[at - lookedUp]) continue;
        takeScanRowsBefore(waiting[at].position);
        rows.push_back(waiting[at].row);
    }
    takeScanRowsBefore(elements.size());
    if (rows.empty() && answered == lookedUp) return;
    // The rows are the database's now: what the file cannot take yet it
    // keeps and writes later, so they count as stored for the deadband.
    // Should they not be taken at all, the scan's values stay pending and
    // the answered rows wait for the next turn.
    if (!rows.empty()) dao->writeValues(std::move(rows));
    batch.clear();
    for (auto const position : batchElements) keepStored(elements[position], *elements[position].pending);
    for (auto at = lookedUp; at < answered; ++at) {
        auto& entry = waiting[at];
        auto& element = elements[entry.position];
        keepStored(element, *entry.value);
        element.lookingUp = false;
        if (element.pending == entry.value) {
            element.pending.reset();
            --pendingCount;
        }
    }
    lookedUp = answered;
    if (lookedUp == waiting.size()) {
        waiting.clear();
        lookedUp = 0;
    }
}

void LoggerWriter::retire(ILoggerWriter* successor) {
    try {
        update();
        // The loop waits for the rest: an edit or a removal during the
        // look-ups of a writer just made, or the stop.
        while (lookUpsLeft()) {
            batch.clear();
            batchElements.clear();
            lookUpWithin(std::chrono::steady_clock::duration::max());
        }
    } catch (std::runtime_error const&) {
        // The rows stay pending: the successor writes them.
        spdlog::error("data-logger: Couldn't write into database");
    }
    if (successor == nullptr) return;
    for (std::size_t position = 0; position < elements.size(); ++position) {
        auto const& element = elements[position];
        if (element.pending || element.hasStored) successor->takeOver(tags[position].id, element);
    }
}

void LoggerWriter::takeOver(std::string const& uniqueTagId, HeldElement const& held) {
    auto const position = positionOf(uniqueTagId);
    if (!position) return;
    auto& element = elements[*position];
    if (held.pending && !element.pending) {
        element.pending = held.pending;
        ++pendingCount;
    }
    if (held.hasStored && !element.hasStored) {
        auto pending = std::move(element.pending);
        auto const lookingUp = element.lookingUp;
        element = held;
        element.pending = std::move(pending);
        element.lookingUp = lookingUp;
    }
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
    }
    // A group the commit kept (a failure, a log being started over) is due
    // again later: a logger that scans seldom brings no scan to arm it.
    afterScan(0);
}

StopRowTurns::StopRowTurns(std::shared_ptr<ILoggerDAO> dao, std::shared_ptr<ServiceAsioHandler> handler)
    : dao(std::move(dao)), handler(std::move(handler)), alive(std::make_shared<StopRowTurns*>(this)) {}

StopRowTurns::~StopRowTurns() { *alive = nullptr; }

void StopRowTurns::follow() {
    if (queued || !dao->stopRowsLeft()) return;
    queued = true;
    std::weak_ptr<StopRowTurns*> weak = alive;
    handler->callInContext([weak] {
        if (auto const self = weak.lock(); self && *self) (*self)->turn();
    });
}

void StopRowTurns::turn() {
    queued = false;
    bool const wrote = dao->writeStopRows(TURN);
    if (!dao->stopRowsLeft()) return;
    if (wrote) {
        retry = FIRST_RETRY;
        follow();
        return;
    }
    queued = true;
    std::weak_ptr<StopRowTurns*> weak = alive;
    handler->callInContextTimer(static_cast<unsigned long long>(retry.count()), [weak] {
        if (auto const self = weak.lock(); self && *self) (*self)->turn();
    });
    retry = std::min(retry * 2, LAST_RETRY);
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
    if (writer->lookUpsLeft()) lookUpLater();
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

void AsioLoggerWriterDecorator::lookUpLater() {
    if (std::exchange(lookUpQueued, true)) return;
    std::weak_ptr<AsioLoggerWriterDecorator*> weak = alive;
    handler->callInContext([weak] {
        auto const self = weak.lock();
        if (!self || !*self) return;
        auto& decorator = **self;
        decorator.lookUpQueued = false;
        try {
            decorator.writer->lookUp();
        } catch (std::runtime_error const&) {
            spdlog::error("data-logger: Couldn't write into database");
        }
        if (decorator.writer->lookUpsLeft()) decorator.lookUpLater();
        // Its rows join the open group, whose commit no scan may arm soon.
        if (decorator.cycle) decorator.cycle->afterScan(0);
    });
}

// The rows of the last scan join the database's open group like those of
// any scan: its commit is armed, as no later scan of this writer comes to
// arm it.
void AsioLoggerWriterDecorator::retire(ILoggerWriter* successor) {
    writer->retire(successor);
    if (cycle) cycle->afterScan(0);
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
