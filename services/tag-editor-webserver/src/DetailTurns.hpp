#pragma once

#include "ostrel/broker/ITagDefinitionUpdatedDetailHandler.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/LoopHandOver.hpp"
#include "ostrel/core/TagDefinition.hpp"

#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <utility>

namespace OstrelIot::TagEditorWebserver {

// Single changes of tag definitions on their way from the store's thread to
// the loop, which takes them a few hundred at a time: a list of a hundred
// thousand created at once would otherwise queue that many pieces of work
// ahead of every request. One turn is queued while any wait (LoopHandOver,
// which learns of a stopped loop from its queueing). What waits is at most
// the store's definitions, which its own bounds hold. Thread-safe.
class DetailTurns {
public:
    using Change = std::pair<TagDefinitionUpdateType, TagDefinition>;
    // Queues a turn (a call of take) on the loop; false when the loop does
    // not run, which never takes them: they are dropped, as a post to it
    // would be.
    using QueueTurn = std::function<bool()>;

    explicit DetailTurns(std::size_t perTurn) : perTurn(perTurn) {}

    // On the publisher's thread.
    void put(Change change, QueueTurn const& queueTurn);
    // On the loop: hands the next changes, at most `perTurn`, to `pass` in
    // the order they came. One that `pass` raises for (a feed out of memory)
    // is logged and passed over, and whatever happens the next turn is
    // queued while any change waits: one failure never stops the feeds for
    // good.
    void take(std::function<void(Change const&)> const& pass, QueueTurn const& queueTurn);
    // Before a start: the next loop begins with none.
    void clear();

private:
    // The one loop the turns go to: a stopped one refuses the queueing.
    static constexpr std::uint64_t ROUND = 1;

    void queueOrDrop(QueueTurn const& queueTurn) noexcept;

    std::size_t const perTurn;
    LoopHandOver<std::deque<Change>> changes;
    LogRepeatLimiter failedLines;
};

}  // namespace OstrelIot::TagEditorWebserver
