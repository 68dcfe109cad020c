/*
 * Buffers changes in a queue and passes them on in batches of bounded size. put appends and, when
 * the hand-over asks for it, queues a turn; take moves one batch out, passes it on and queues the
 * next turn while more is left. Both go through queueOrDrop, which decides whether the waiting
 * changes stay or are discarded.
 */
#include "DetailTurns.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace OstrelIot::TagEditorWebserver {

void DetailTurns::put(Change change, QueueTurn const& queueTurn) {
    // The change is moved into the queue here, so it must not be read afterwards. On false it
    // simply waits, with no turn queued by this call.
    if (changes.put(ROUND, [&change](auto& locked) { locked.held.push_back(std::move(change)); })) {
        queueOrDrop(queueTurn);
    }
}

void DetailTurns::take(std::function<void(Change const&)> const& pass, QueueTurn const& queueTurn) {
    std::vector<Change> turn;
    // Left to the next turn when the room for this one cannot be had.
    bool more = true;
    try {
        more = changes
                   .takeTurn([this, &turn](auto& locked) {
                       auto& waiting = locked.held;
                       // Before any is moved: nothing is lost if it fails.
                       turn.reserve(std::min(perTurn, waiting.size()));
                       // With perTurn 300 and 700 waiting, successive turns take 300, 300 and 100.
                       while (turn.size() < perTurn && !waiting.empty()) {
                           turn.push_back(std::move(waiting.front()));
                           waiting.pop_front();
                       }
                       return true;
                   })
                   .second;
    } catch (std::exception const& error) {
        spdlog::error("tag-editor-webserver: The feeds' next changes wait: {}", cutForLog(error.what()));
    }
    // Works on the local batch after takeTurn has returned. A change that fails is not put back.
    for (auto const& change : turn) {
        try {
            pass(change);
        } catch (std::exception const& error) {
            if (auto const note = failedLines.admit("pass")) {
                spdlog::error("tag-editor-webserver: A change of tag {} did not reach the feeds: {}{}",
                              quotedForLog(change.second.name), cutForLog(error.what()), *note);
            }
        } catch (...) {
            if (auto const note = failedLines.admit("pass")) {
                spdlog::error("tag-editor-webserver: A change of tag {} did not reach the feeds{}",
                              quotedForLog(change.second.name), *note);
            }
        }
    }
    // Behind whatever came meanwhile.
    if (more) queueOrDrop(queueTurn);
}

void DetailTurns::queueOrDrop(QueueTurn const& queueTurn) noexcept {
    bool posted = false;
    try {
        posted = queueTurn();
    } catch (std::exception const& error) {
        // Kept: the next change queues the turn again.
        spdlog::error("tag-editor-webserver: The feeds' next changes wait: {}", cutForLog(error.what()));
        changes.endAsk();
        // Returning skips the clear below, which would discard the changes just kept.
        return;
    }
    // Discards everything waiting, not just the latest change.
    if (!posted) clear();
}

void DetailTurns::clear() {
    changes.take([](auto& locked) {
        locked.held.clear();
        return 0;
    });
}

}  // namespace OstrelIot::TagEditorWebserver
