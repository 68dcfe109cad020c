#pragma once

#include "ostrel/core/LoopHandOver.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace OstrelIot::UserManagement {

// The loop on which the state of the files lives, and the thread that
// writes them, so that no request waits for the disk. Without them (tests)
// every change is written before the operation returns.
struct StoreLoops {
    std::shared_ptr<ServiceAsioHandler> owner;
    std::shared_ptr<ServiceAsioHandler> writer;
};

// Keeps one file in step with state that lives on an owner's loop, without
// making that loop wait for the disk: a change only marks the file; the
// state is copied on the owner's loop (`Snapshot`, cheap) and the copy is
// converted and written on a writer's thread (the `Write` it returns). A
// change that may wait is written at most once per `minInterval`, however
// many changes come, so a flood of small changes costs one write a second;
// a change that must not wait (a lock, a password) is written at once.
//
// A change may wait for its answer (`Answer`): it is given on the owner's
// loop (or where its stop finds it) once the write of the first copy that
// holds the change is over (whether the file holds it), so that a change is
// answered only once synced while the changes that come during a write
// still share the next one. A write says it failed by raising.
//
// Without loops (both null) every change is written before changed()
// returns: the store's tests read the files right after a change.
// Used on the owner's loop only; destroy it after that loop has stopped.
class WriteBehind {
public:
    using Write = std::function<void()>;
    using Snapshot = std::function<Write()>;
    using Answer = std::function<void(bool written)>;

    enum class Urgency { MayWait, Now };

    WriteBehind(std::shared_ptr<ServiceAsioHandler> owner, std::shared_ptr<ServiceAsioHandler> writer,
                Snapshot snapshot, std::chrono::milliseconds minInterval = std::chrono::seconds(1));
    // Writes what is not written yet: call after the writer has stopped.
    ~WriteBehind();
    WriteBehind(WriteBehind const&) = delete;
    WriteBehind& operator=(WriteBehind const&) = delete;

    void changed(Urgency urgency, Answer answer = {});
    // While a change of the state is written elsewhere and not yet taken in
    // on the loop, a copy of the state would lack it and could land after
    // it: changes only mark the file until the hold ends, and then one copy
    // holding both is written at once.
    void hold() { held = true; }
    void release();

private:
    void takeSnapshot();
    static void writeAndAnswer(Write const& write, std::vector<Answer> const& answers);
    static void answerAll(std::vector<Answer> const& answers, bool written);

    std::shared_ptr<ServiceAsioHandler> const owner;
    std::shared_ptr<ServiceAsioHandler> const writer;
    Snapshot const snapshot;
    std::chrono::milliseconds const minInterval;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool dirty = false;
    bool armed = false;
    bool held = false;
    std::chrono::steady_clock::time_point lastSnapshot{};
    // The answers of the changes the next copy will hold: one per waiting
    // request, so their number is bounded by the requests a server admits.
    std::vector<Answer> unanswered;
    // The newest write the writer has not started: a slow disk makes the
    // writer skip older copies instead of queueing them, and the answers of
    // a skipped copy wait for the newer one, which holds their changes too.
    // What the writer leaves here when it stops is written by the destructor.
    struct Pending {
        Write write;
        std::vector<Answer> answers;
    };
    // The one writer loop: what it leaves when it stops goes with this
    // object.
    static constexpr std::uint64_t ROUND = 1;
    std::shared_ptr<LoopHandOver<Pending>> const pending = std::make_shared<LoopHandOver<Pending>>();
};

}  // namespace OstrelIot::UserManagement
