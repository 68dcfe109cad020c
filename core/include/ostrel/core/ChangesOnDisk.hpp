#pragma once

#include "ostrel/core/ServiceAsioHandler.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace OstrelIot {

// Changes of state that lives on an owner's loop, each answered only once
// the file that keeps the state is written and synced and the change is in
// force, without the loop waiting for the disk. A change takes its turn: it
// is decided on the loop, on the state as the changes before it left it; its
// file is written on the writer's thread; then it is taken in on the loop and
// answered there. Reads on the loop go on meanwhile and see the state before
// the change. A change whose file cannot be written answers so and, unless
// its take-in says otherwise, changes nothing.
//
// Whatever raises on the way (the write, the hand-over to the writer, the
// take-in) costs its own change, answered as failed, never the turns of the
// changes after it.
//
// Without loops (both null: tests of a core) every step runs before
// enqueue returns. Used on the owner's loop only.
class ChangesOnDisk {
public:
    // A change as decided when its turn comes.
    struct Change {
        // On the writer's thread: writes and syncs the file of the changed
        // state; raises when it cannot (the old file stays).
        std::function<void()> write;
        // On the owner's loop once the write is over, with whether the file
        // holds the change.
        std::function<void(bool written)> takeIn;
        // On the owner's loop after the take-in: whether the file holds the
        // change and the take-in went through (one that raised is logged
        // and answered false: the file may hold the change, the state in
        // force does not).
        std::function<void(bool done)> answer;
        // In place of answer(false) when the write refused the file as larger
        // than it is read back with (FileTooLarge), with the reason: the
        // change is refused, the disk has not failed. Unset: answer(false).
        std::function<void(std::string const& reason)> refused;
    };
    // Decides a change when its turn comes, on the loop. None: the change
    // needs no write and the decision has answered it (a refusal, a change
    // of nothing).
    using Decide = std::function<std::optional<Change>()>;

    // `logPrefix` names the service in the log ("tag-definition-store").
    ChangesOnDisk(std::shared_ptr<ServiceAsioHandler> owner, std::shared_ptr<ServiceAsioHandler> writer,
                  std::string logPrefix, std::size_t maxWaiting);
    ~ChangesOnDisk();
    ChangesOnDisk(ChangesOnDisk const&) = delete;
    ChangesOnDisk& operator=(ChangesOnDisk const&) = delete;

    // `unmade` answers the change when it is not made: at once when
    // `maxWaiting` changes wait already (nothing is queued), when its
    // decision raises (logged), or when a stop comes before its turn.
    void enqueue(Decide decide, std::function<void()> unmade);

    // Stops the writer, and takes in and answers a change that is on disk
    // but whose take-in the stopped loop never ran, so that the state (and a
    // last write of it) holds every change that was answered as done; one
    // the stopped writer never wrote is taken in and answered as not
    // written, and those still waiting for their turn as not made. Call it
    // after the owner's loop has stopped, before the state goes.
    void stop();

    // The thread of the writes (for tests, which hold it to keep a change
    // waiting for the disk).
    std::shared_ptr<ServiceAsioHandler> const& writerLoop() const { return writer; }
    // The changes not yet answered: the one being written and those waiting.
    std::size_t unanswered() const { return waiting.size() + (beingWritten ? 1 : 0); }

private:
    struct WriteOutcome {
        bool written = false;
        // Why the file was refused as too large.
        std::optional<std::string> tooLarge;
    };
    // On the writer's thread; whatever the write raises is its outcome.
    WriteOutcome write(Change const& change) const;
    void next();
    // On the loop once the writer has landed a change: takes it in, answers
    // it and starts the next one. Does nothing when no change has landed
    // (an earlier call took it).
    void written();
    // Takes in and answers the landed change, if there is one.
    bool settleLanded();
    // The take-in, then the answer.
    void settle(Change const& change, WriteOutcome outcome) const;

    std::shared_ptr<ServiceAsioHandler> const owner;
    std::shared_ptr<ServiceAsioHandler> const writer;
    std::string const logPrefix;
    std::size_t const maxWaiting;
    struct Waiting {
        Decide decide;
        std::function<void()> unmade;
    };
    std::deque<Waiting> waiting;
    bool beingWritten = false;
    // The change the writer has finished, until the loop takes it in (or
    // the loop's next change or stop() does, when the loop was not told).
    struct Landed {
        std::mutex mutex;
        std::shared_ptr<Change const> change;
        WriteOutcome outcome;
    };
    std::shared_ptr<Landed> const landed = std::make_shared<Landed>();
};

}  // namespace OstrelIot
