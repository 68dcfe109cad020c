#pragma once

#include "ostrel/core/LoggerDefinition.hpp"
#include "ostrel/core/Tag.hpp"

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::DataLogger {

// The writer of one logger definition: collects the newest value of each
// logged element and stores, once per scan, those that moved far enough.
class ILoggerWriter {
public:
    // A value as the writers hold it until their scans: one copy however
    // many loggers log the element (a text may take megabytes).
    using SharedValue = std::shared_ptr<TagFieldValue const>;

    virtual ~ILoggerWriter() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Where the writer keeps an element, for setValueAt; nothing for an
    // element it does not log. Found once when the routes are built, so that
    // a value costs no lookup in every writer that logs it.
    virtual std::optional<std::size_t> positionOf(std::string const& uniqueTagId) const = 0;
    virtual void setValueAt(std::size_t position, SharedValue value) = 0;
    // An element the writer does not log is passed over.
    void setValue(std::string const& uniqueTagId, TagFieldValue const& value) {
        if (auto const position = positionOf(uniqueTagId)) {
            setValueAt(*position, std::make_shared<TagFieldValue const>(value));
        }
    }
    // A scan, and a turn of looking up the first rows of a writer made anew
    // (see lookUp).
    virtual void update() = 0;
    // A writer made anew asks the database whether it holds the first row
    // of each element already (a value kept over a restart, with its old
    // time): one index seek an element, 150 ms of the loop for 20,000 of
    // them on a loaded machine. They are asked a turn at a time, each of a
    // few milliseconds at most, with the loop's other work between them;
    // an element waits for its answer (its row is written or not then) and
    // its newer values wait behind it. One turn; true while rows wait.
    virtual bool lookUp() = 0;
    virtual bool lookUpsLeft() const = 0;

    // What a writer holds of one element between scans.
    struct HeldElement {
        SharedValue pending;
        // The mark of the value last handed to the database: the number's
        // bits, the flag, or the text's hash.
        std::uint64_t storedBits = 0;
        std::uint32_t storedTextSize = 0;
        // The index of the value's kind (TagValue::Value).
        std::uint8_t storedKind = 0;
        bool storedHasValue = false;
        bool hasStored = false;
        // Its first row waits for the look-up (the writer's own; never
        // handed over).
        bool lookingUp = false;
        TimePoint storedTime{};
    };
    // The writer's last scan before it goes, when its definition changes or
    // goes, or the service stops, with every look-up it still has: what it
    // held must not go with it. What the scan did not write
    // (the writer was switched off, a value inside its deadband, a failed
    // write) and what it stored go to the successor, for the elements that
    // one logs as well, so that nothing waiting is lost and a value already
    // stored is not stored again.
    virtual void retire(ILoggerWriter* successor) = 0;
    // What a predecessor held of an element this writer logs too; an element
    // it does not log is passed over. Taken only where this writer holds
    // nothing of its own yet.
    virtual void takeOver(std::string const& uniqueTagId, HeldElement const& held) = 0;
};

class ILoggerWriterFactory {
public:
    virtual ~ILoggerWriterFactory() = default;
    virtual std::unique_ptr<ILoggerWriter> create(std::vector<LoggerTag> tags, std::uint32_t loggerId,
                                                  std::uint64_t scanRate, bool hasChecksum, bool enabled) = 0;
};

}  // namespace OstrelIot::DataLogger
