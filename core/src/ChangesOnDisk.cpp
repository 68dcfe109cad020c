#include "ostrel/core/ChangesOnDisk.hpp"

#include "ostrel/core/JsonFileWithin.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace OstrelIot {

namespace {

struct WriteOutcome {
    bool written = false;
    // Why the file was refused as too large.
    std::optional<std::string> tooLarge;
};

WriteOutcome writeChange(ChangesOnDisk::Change const& change, std::string const& logPrefix) {
    try {
        change.write();
        return {true, {}};
    } catch (FileTooLarge const& error) {
        spdlog::warn("{}: A change was refused: {}", logPrefix, error.what());
        return {false, error.what()};
    } catch (std::exception const& error) {
        spdlog::error("{}: Couldn't write the file of a change: {}", logPrefix, error.what());
        return {};
    }
}

void answer(ChangesOnDisk::Change const& change, WriteOutcome const& outcome) {
    if (outcome.tooLarge && change.refused) {
        change.refused(*outcome.tooLarge);
    } else if (change.answer) {
        change.answer(outcome.written);
    }
}

}  // namespace

ChangesOnDisk::ChangesOnDisk(std::shared_ptr<ServiceAsioHandler> owner, std::shared_ptr<ServiceAsioHandler> writer,
                             std::string logPrefix, std::size_t maxWaiting)
    : owner(std::move(owner)), writer(std::move(writer)), logPrefix(std::move(logPrefix)), maxWaiting(maxWaiting) {}

ChangesOnDisk::~ChangesOnDisk() { stop(); }

void ChangesOnDisk::enqueue(Decide decide, std::function<void()> unmade) {
    if (waiting.size() >= maxWaiting) {
        spdlog::warn("{}: A change was refused: {} changes wait already for the disk", logPrefix, waiting.size());
        if (unmade) unmade();
        return;
    }
    waiting.push_back({std::move(decide), std::move(unmade)});
    next();
}

// One change at a time: the next one is decided on the state this one
// leaves, which the loop holds only once this one is taken in.
void ChangesOnDisk::next() {
    while (!beingWritten && !waiting.empty()) {
        auto turn = std::move(waiting.front());
        waiting.pop_front();
        std::optional<Change> change;
        try {
            change = turn.decide();
        } catch (std::exception const& error) {
            spdlog::error("{}: {}", logPrefix, error.what());
            if (turn.unmade) turn.unmade();
            continue;
        }
        if (!change) continue;
        if (!writer || !owner) {
            auto const outcome = writeChange(*change, logPrefix);
            if (change->takeIn) change->takeIn(outcome.written);
            answer(*change, outcome);
            continue;
        }
        beingWritten = true;
        writer->callInContext([this, change = std::move(*change)] {
            auto const outcome = writeChange(change, logPrefix);
            bool const done = outcome.written;
            {
                std::lock_guard lock(landed->mutex);
                landed->takeIn = [takeIn = change.takeIn, done] {
                    if (takeIn) takeIn(done);
                };
            }
            // Queued before the answer leaves, so that the caller's next
            // request finds the change made.
            owner->callInContext([this] { written(); });
            answer(change, outcome);
        });
    }
}

void ChangesOnDisk::written() {
    takeInLanded();
    beingWritten = false;
    next();
}

void ChangesOnDisk::takeInLanded() {
    std::function<void()> takeIn;
    {
        std::lock_guard lock(landed->mutex);
        takeIn.swap(landed->takeIn);
    }
    if (!takeIn) return;
    try {
        takeIn();
    } catch (std::exception const& error) {
        spdlog::error("{}: {}", logPrefix, error.what());
    }
}

void ChangesOnDisk::stop() {
    if (writer) writer->stop();
    takeInLanded();
    waiting.clear();
}

}  // namespace OstrelIot
