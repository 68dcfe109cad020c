#pragma once

#include "ChecksumHelper.hpp"
#include "ILoggerDAO.hpp"
#include "ILoggerWriter.hpp"

#include "ostrel/core/LoopDiskTurn.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/core/TimePoint.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::DataLogger {

// Decides what one logger definition writes: per element the newest value
// since the last write, stored when it left the deadband around the value
// last stored (texts, Boolean values and no value always).
class LoggerWriter final : public ILoggerWriter {
public:
    LoggerWriter(std::shared_ptr<ILoggerDAO> dao, std::vector<LoggerTag> tags, std::uint32_t loggerId, bool hasChecksum,
                 bool enabled, std::shared_ptr<ChecksumHelper const> checksum);

    bool isEnabled() const override { return enabled; }
    void setEnabled(bool flag) override { enabled = flag; }
    // Kept whether or not the writer is enabled: switched on, it writes the
    // newest value that arrived meanwhile.
    std::optional<std::size_t> positionOf(std::string const& uniqueTagId) const override;
    void setValueAt(std::size_t position, SharedValue value) override;
    // One scan: every row worth writing goes to the database's open group,
    // which keeps what the file cannot take yet. Should the hand-over itself
    // fail, the values stay pending and the stored values unchanged, so the
    // next scan writes them again.
    void update() override;
    bool lookUp() override;
    bool lookUpsLeft() const override { return lookedUp < waiting.size(); }
    void retire(ILoggerWriter* successor) override;
    void takeOver(std::string const& uniqueTagId, HeldElement const& held) override;

    // The longest a turn of look-ups holds the loop (the slice in flight
    // aside).
    static constexpr std::chrono::steady_clock::duration LOOK_UP_TURN = LOOP_DISK_TURN * 3 / 4;

private:
    std::shared_ptr<ILoggerDAO> dao;
    std::shared_ptr<ChecksumHelper const> checksum;
    std::uint32_t loggerId;
    bool hasChecksum;
    bool enabled;
    // The logged elements by id, each once (the first deadband of a repeated
    // id counts), and in the same order what each needs between two scans:
    // the newest value since the last write and what was last handed to the
    // database. A large project logs hundreds of thousands of elements, so an
    // element costs these two values and its definition, no node of a map;
    // the id order is the order of a scan's rows.
    //
    // The pending value is the one every logger of the element holds, let go
    // once handed to the database (whose rows share a text with it until
    // their commit). Of the value stored a number or flag is kept whole, of a
    // text only its hash and size, which is all the check for a value
    // published again needs: a copy per logger of every logged text took the
    // process's memory many times over.
    std::vector<LoggerTag> tags;
    using Element = HeldElement;
    bool isStored(Element const& element, TagFieldValue const& value) const;
    // Takes out of the scan's rows those to be looked up, into `waiting`.
    void setAsideFirstRows();
    // A turn of look-ups within `budget`.
    void lookUpWithin(std::chrono::steady_clock::duration budget);
    void keepStored(Element& element, TagFieldValue const& value) const;
    std::vector<Element> elements;
    std::size_t pendingCount = 0;
    // A row timed after the writer was made is one no writer before it
    // stored: only older ones are looked for in the database.
    TimePoint const madeAt;
    // Reused from scan to scan.
    std::vector<WriteRequest> batch;
    std::vector<std::size_t> batchElements;
    // The first rows that wait for their look-up, in the order of their
    // scans, with their elements and the values they hold; those before
    // `lookedUp` are answered.
    struct Waiting {
        WriteRequest row;
        std::size_t position;
        SharedValue value;
    };
    std::vector<Waiting> waiting;
    std::size_t lookedUp = 0;
};

// What the writers of one service share on its loop: the commit of the
// database's open group when no scan comes to make it, and the count of scans
// that came too late and merged into a later one.
class WriteCycle {
public:
    WriteCycle(std::shared_ptr<ILoggerDAO> dao, std::shared_ptr<ServiceAsioHandler> handler);

    // After every scan: arms the commit of the open group for its due time
    // (unless it is armed), and counts the scans that merged into this one.
    void afterScan(std::uint64_t mergedScans);
    // All scans merged since the start.
    std::uint64_t mergedScans() const { return merged; }

private:
    void commitWhenDue();

    std::shared_ptr<ILoggerDAO> dao;
    std::shared_ptr<ServiceAsioHandler> handler;
    bool armed = false;
    std::uint64_t merged = 0;
    std::uint64_t unreported = 0;
    std::optional<std::chrono::steady_clock::time_point> lastWarning;
    // Shared with the pending timer, which must not reach a destroyed cycle.
    std::shared_ptr<WriteCycle*> alive;
};

// Writes the stop rows that a run ended without its stop left to the next
// start (ILoggerDAO::stopRowsLeft) on the service's loop, a turn at a time
// with the loop's other work between turns, until none is left: whatever
// loggers run, none at all included, since the rows of this run wait
// behind them. A turn that gets no further (another program's write lock,
// the log being started over, a group still open) is tried again later,
// each time twice as late up to a second, so that a lock held for long
// keeps the loop no busier than the group's own retries.
class StopRowTurns {
public:
    StopRowTurns(std::shared_ptr<ILoggerDAO> dao, std::shared_ptr<ServiceAsioHandler> handler);
    ~StopRowTurns();
    StopRowTurns(StopRowTurns const&) = delete;
    StopRowTurns& operator=(StopRowTurns const&) = delete;

    // After a definition list has reached the database, whose first list
    // makes them due: queues the next turn while rows are left and none is
    // queued.
    void follow();

    // The longest a turn holds the loop (the row in flight aside).
    static constexpr std::chrono::steady_clock::duration TURN = LOOP_DISK_TURN * 3 / 4;
    static constexpr std::chrono::milliseconds FIRST_RETRY{10};
    static constexpr std::chrono::milliseconds LAST_RETRY{1000};

private:
    void turn();

    std::shared_ptr<ILoggerDAO> dao;
    std::shared_ptr<ServiceAsioHandler> handler;
    bool queued = false;
    std::chrono::milliseconds retry = FIRST_RETRY;
    // Shared with the queued turn, which must not reach a destroyed object.
    std::shared_ptr<StopRowTurns*> alive;
};

// Runs a writer on the service's loop every scan period, measured from the
// start of the first scan, so that a writer keeps pace with a driver that
// sends every period. A scan that comes a whole period or more late (the loop
// was held by a long commit) takes the values of the scans it missed, newest
// value per element, and those count as merged. A failed write is logged and
// the cycle goes on.
class AsioLoggerWriterDecorator final : public ILoggerWriter {
public:
    // Scans at once.
    AsioLoggerWriterDecorator(std::unique_ptr<ILoggerWriter> writer, std::shared_ptr<ServiceAsioHandler> handler,
                              std::uint64_t scanRate, std::shared_ptr<WriteCycle> cycle = nullptr);
    ~AsioLoggerWriterDecorator() override;

    bool isEnabled() const override { return writer->isEnabled(); }
    void setEnabled(bool enabled) override { writer->setEnabled(enabled); }
    std::optional<std::size_t> positionOf(std::string const& uniqueTagId) const override {
        return writer->positionOf(uniqueTagId);
    }
    void setValueAt(std::size_t position, SharedValue value) override {
        writer->setValueAt(position, std::move(value));
    }
    void update() override;
    bool lookUp() override { return writer->lookUp(); }
    bool lookUpsLeft() const override { return writer->lookUpsLeft(); }
    void retire(ILoggerWriter* successor) override;
    void takeOver(std::string const& uniqueTagId, HeldElement const& held) override {
        writer->takeOver(uniqueTagId, held);
    }

private:
    // The next turn of look-ups, queued behind the loop's other work.
    void lookUpLater();
    bool lookUpQueued = false;
    std::unique_ptr<ILoggerWriter> writer;
    std::shared_ptr<ServiceAsioHandler> handler;
    std::chrono::milliseconds period;
    std::shared_ptr<WriteCycle> cycle;
    std::chrono::steady_clock::time_point nextScan;
    // Shared with the pending timer, which must not reach a removed writer.
    std::shared_ptr<AsioLoggerWriterDecorator*> alive;
};

class LoggerWriterFactory final : public ILoggerWriterFactory {
public:
    LoggerWriterFactory(std::shared_ptr<ILoggerDAO> dao, std::shared_ptr<ServiceAsioHandler> handler,
                        std::shared_ptr<ChecksumHelper const> checksum);
    std::unique_ptr<ILoggerWriter> create(std::vector<LoggerTag> tags, std::uint32_t loggerId, std::uint64_t scanRate,
                                          bool hasChecksum, bool enabled) override;
    WriteCycle const& writeCycle() const { return *cycle; }

private:
    std::shared_ptr<ILoggerDAO> dao;
    std::shared_ptr<ServiceAsioHandler> handler;
    std::shared_ptr<ChecksumHelper const> checksum;
    std::shared_ptr<WriteCycle> cycle;
};

}  // namespace OstrelIot::DataLogger
