#include "DetailTurns.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <optional>

namespace OstrelIot::TagEditorWebserver {

void DetailTurns::put(Change change, QueueTurn const& queueTurn) {
    {
        std::lock_guard lock(mutex);
        changes.push_back(std::move(change));
        if (queued) return;
        queued = true;
    }
    queueOrDrop(queueTurn);
}

void DetailTurns::take(std::function<void(Change const&)> const& pass, QueueTurn const& queueTurn) {
    struct NextTurn {
        DetailTurns& turns;
        QueueTurn const& queueTurn;
        ~NextTurn() { turns.afterTurn(queueTurn); }
    } const next{*this, queueTurn};
    for (std::size_t taken = 0; taken < perTurn; ++taken) {
        std::optional<Change> change;
        {
            std::lock_guard lock(mutex);
            if (changes.empty()) break;
            change.emplace(std::move(changes.front()));
            changes.pop_front();
        }
        try {
            pass(*change);
        } catch (std::exception const& error) {
            if (auto const note = failedLines.admit("pass")) {
                spdlog::error("tag-editor-webserver: A change of tag {} did not reach the feeds: {}{}",
                              quotedForLog(change->second.name), cutForLog(error.what()), *note);
            }
        } catch (...) {
            if (auto const note = failedLines.admit("pass")) {
                spdlog::error("tag-editor-webserver: A change of tag {} did not reach the feeds{}",
                              quotedForLog(change->second.name), *note);
            }
        }
    }
}

// Behind whatever came meanwhile.
void DetailTurns::afterTurn(QueueTurn const& queueTurn) noexcept {
    {
        std::lock_guard lock(mutex);
        if (changes.empty()) {
            queued = false;
            return;
        }
    }
    queueOrDrop(queueTurn);
}

void DetailTurns::queueOrDrop(QueueTurn const& queueTurn) noexcept {
    bool posted = false;
    try {
        posted = queueTurn();
    } catch (std::exception const& error) {
        // Kept: the next change queues the turn again.
        spdlog::error("tag-editor-webserver: The feeds' next changes wait: {}", cutForLog(error.what()));
        std::lock_guard lock(mutex);
        queued = false;
        return;
    }
    if (posted) return;
    std::lock_guard lock(mutex);
    changes.clear();
    queued = false;
}

void DetailTurns::clear() {
    std::lock_guard lock(mutex);
    changes.clear();
    queued = false;
}

}  // namespace OstrelIot::TagEditorWebserver
