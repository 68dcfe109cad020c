#include "WriteBehind.hpp"

#include <spdlog/spdlog.h>

#include <iterator>

namespace OstrelIot::UserManagement {

WriteBehind::WriteBehind(std::shared_ptr<ServiceAsioHandler> owner, std::shared_ptr<ServiceAsioHandler> writer,
                         Snapshot snapshot, std::chrono::milliseconds minInterval)
    : owner(std::move(owner)),
      writer(std::move(writer)),
      snapshot(std::move(snapshot)),
      minInterval(minInterval),
      timer(this->owner && this->writer ? std::make_unique<boost::asio::steady_timer>(*this->owner->ioContext)
                                        : nullptr) {}

// The state as it is now holds every change whose answer still waits.
WriteBehind::~WriteBehind() {
    auto answers = std::move(unanswered);
    auto const waiting = pending->take([](auto& locked) { return std::exchange(locked.held, Pending{}); });
    bool const left = dirty || static_cast<bool>(waiting.write);
    answers.insert(answers.end(), waiting.answers.begin(), waiting.answers.end());
    if (!left) return;
    try {
        writeAndAnswer(snapshot(), answers);
    } catch (std::exception const& error) {
        spdlog::error("user-management: {}", error.what());
    }
}

// Whatever the write raises, every change that waits is answered: on the
// writer's thread an escaping exception would drop their answers.
void WriteBehind::writeAndAnswer(Write const& write, std::vector<Answer> const& answers) {
    bool written = false;
    try {
        write();
        written = true;
    } catch (std::exception const& error) {
        spdlog::error("user-management: {}", error.what());
    } catch (...) {
        spdlog::error("user-management: A file was not written: an exception of an unknown type");
    }
    answerAll(answers, written);
}

void WriteBehind::answerAll(std::vector<Answer> const& answers, bool written) {
    for (auto const& answer : answers) {
        try {
            answer(written);
        } catch (std::exception const& error) {
            spdlog::error("user-management: The answer of a change failed: {}", error.what());
        }
    }
}

void WriteBehind::changed(Urgency urgency, Answer answer) {
    dirty = true;
    if (answer && timer) {
        // Written on the writer's thread, answered back on the loop.
        answer = [owner = owner, answer = std::move(answer)](bool written) {
            owner->callInContextOrElse([answer, written] { answer(written); }, [answer, written] { answer(written); });
        };
    }
    if (answer) unanswered.push_back(std::move(answer));
    if (!timer) {
        takeSnapshot();
        return;
    }
    // A change that may wait joins the write already planned.
    if (armed && urgency == Urgency::MayWait) return;
    auto const now = std::chrono::steady_clock::now();
    armed = true;
    timer->expires_at(urgency == Urgency::Now ? now : std::max(now, lastSnapshot + minInterval));
    timer->async_wait([this](boost::system::error_code const& error) {
        if (error) return;  // re-armed for an earlier time, or the loop ends
        armed = false;
        takeSnapshot();
    });
}

void WriteBehind::release() {
    held = false;
    if (dirty) changed(Urgency::Now);
}

void WriteBehind::takeSnapshot() {
    if (!dirty || held) return;
    dirty = false;
    lastSnapshot = std::chrono::steady_clock::now();
    auto write = snapshot();
    auto answers = std::move(unanswered);
    unanswered.clear();
    if (!timer) {
        writeAndAnswer(write, answers);
        return;
    }
    bool const ask = pending->put(ROUND, [&write, &answers](auto& locked) {
        locked.held.write = std::move(write);
        locked.held.answers.insert(locked.held.answers.end(), std::make_move_iterator(answers.begin()),
                                   std::make_move_iterator(answers.end()));
    });
    if (!ask) return;
    try {
        writer->callInContext([pending = pending] {
            auto const next = pending->take([](auto& locked) { return std::exchange(locked.held, Pending{}); });
            if (next.write) writeAndAnswer(next.write, next.answers);
        });
    } catch (std::exception const& error) {
        // Out of memory: a copy left pending would make every later change
        // wait for a write that is never queued. The state stays marked, and
        // the next change writes it.
        spdlog::error("user-management: A file was not handed to its writer: {}", error.what());
        auto failed = pending->take([](auto& locked) { return std::exchange(locked.held, Pending{}); });
        dirty = true;
        answerAll(failed.answers, false);
    }
}

}  // namespace OstrelIot::UserManagement
