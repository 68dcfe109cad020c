#include "ostrel/core/ChangesOnDisk.hpp"

#include "ostrel/core/JsonFileWithin.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace OstrelIot {

namespace {

// The text of an exception of any type, for the log.
std::string describe(std::exception_ptr const& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& error) {
        return error.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

}  // namespace

ChangesOnDisk::ChangesOnDisk(std::shared_ptr<ServiceAsioHandler> owner, std::shared_ptr<ServiceAsioHandler> writer,
                             std::string logPrefix, std::size_t maxWaiting)
    : owner(std::move(owner)), writer(std::move(writer)), logPrefix(std::move(logPrefix)), maxWaiting(maxWaiting) {}

ChangesOnDisk::~ChangesOnDisk() { stop(); }

void ChangesOnDisk::enqueue(Decide decide, std::function<void()> unmade) {
    // A change the writer landed without telling the loop (that step raised)
    // is taken in now, so that its turn ends.
    if (beingWritten) written();
    if (waiting.size() >= maxWaiting) {
        spdlog::warn("{}: A change was refused: {} changes wait already for the disk", logPrefix, waiting.size());
        if (unmade) unmade();
        return;
    }
    waiting.push_back({std::move(decide), std::move(unmade)});
    next();
}

ChangesOnDisk::WriteOutcome ChangesOnDisk::write(Change const& change) const {
    try {
        change.write();
        return {true, {}};
    } catch (FileTooLarge const& error) {
        spdlog::warn("{}: A change was refused: {}", logPrefix, error.what());
        return {false, error.what()};
    } catch (...) {
        spdlog::error("{}: Couldn't write the file of a change: {}", logPrefix, describe(std::current_exception()));
        return {};
    }
}

// A take-in or an answer that raises is the caller's fault, not the disk's:
// it is logged, and the turns go on.
void ChangesOnDisk::settle(Change const& change, WriteOutcome outcome) const {
    bool done = outcome.written;
    if (change.takeIn) {
        try {
            change.takeIn(outcome.written);
        } catch (...) {
            if (outcome.written) {
                spdlog::error("{}: A change is saved but not in force: {}", logPrefix,
                              describe(std::current_exception()));
            } else {
                spdlog::error("{}: {}", logPrefix, describe(std::current_exception()));
            }
            done = false;
        }
    }
    try {
        if (outcome.tooLarge && change.refused) {
            change.refused(*outcome.tooLarge);
        } else if (change.answer) {
            change.answer(done);
        }
    } catch (...) {
        spdlog::error("{}: The answer of a change failed: {}", logPrefix, describe(std::current_exception()));
    }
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
        } catch (...) {
            spdlog::error("{}: {}", logPrefix, describe(std::current_exception()));
            if (turn.unmade) turn.unmade();
            continue;
        }
        if (!change) continue;
        if (!writer || !owner) {
            settle(*change, write(*change));
            continue;
        }
        // Shared with the writer's function, so that a hand-over that raises
        // (out of memory) still holds the change to answer it.
        std::shared_ptr<Change const> handed;
        try {
            handed = std::make_shared<Change const>(std::move(*change));
            beingWritten = true;
            writer->callInContextOrElse(
                [this, handed, landed = landed] {
                    auto outcome = write(*handed);
                    {
                        std::lock_guard lock(landed->mutex);
                        landed->change = handed;
                        landed->outcome = std::move(outcome);
                    }
                    try {
                        owner->callInContext([this] { written(); });
                    } catch (...) {
                        // The change stays landed: the loop's next change, or
                        // its stop, takes it in and answers it.
                        spdlog::error("{}: A saved change waits for the next one: {}", logPrefix,
                                      describe(std::current_exception()));
                    }
                },
                // A writer that stops before it writes the change lands it
                // as not written: the loop's next change, or its stop, takes
                // that in and answers it.
                [handed, landed = landed] {
                    std::lock_guard lock(landed->mutex);
                    landed->change = handed;
                    landed->outcome = {};
                });
        } catch (...) {
            beingWritten = false;
            spdlog::error("{}: A change was not handed to the writer: {}", logPrefix,
                          describe(std::current_exception()));
            // make_shared raises before it moves: the change is still here.
            settle(handed ? *handed : *change, {});
        }
    }
}

void ChangesOnDisk::written() {
    if (!settleLanded()) return;
    beingWritten = false;
    next();
}

bool ChangesOnDisk::settleLanded() {
    std::shared_ptr<Change const> change;
    WriteOutcome outcome;
    {
        std::lock_guard lock(landed->mutex);
        change.swap(landed->change);
        outcome = std::move(landed->outcome);
    }
    if (!change) return false;
    settle(*change, std::move(outcome));
    return true;
}

void ChangesOnDisk::stop() {
    if (writer) writer->stop();
    settleLanded();
    // Those still waiting for their turn are not made, and told so.
    auto left = std::move(waiting);
    waiting.clear();
    for (auto const& turn : left) {
        if (!turn.unmade) continue;
        try {
            turn.unmade();
        } catch (...) {
            spdlog::error("{}: The answer of a change failed: {}", logPrefix, describe(std::current_exception()));
        }
    }
}

}  // namespace OstrelIot
