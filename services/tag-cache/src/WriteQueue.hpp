#pragma once

#include "ostrel/core/LoopHandOver.hpp"
#include "ostrel/core/WriteOrderBounds.hpp"
#include "ostrel/core/WriteTagRequest.hpp"
#include "ostrel/core/WriterLanes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot::TagCache {

// Writes waiting for the tag cache's thread, one lane per writer: a client
// session, the system in a session's scope, the system. A script writing
// thousands of elements per cycle fills its own lane only: every drain takes
// a share of each lane, so another writer's write waits for one share of the
// flood, never for all of it, and the writes of a drain go out as one batch
// instead of one batch (and one wake-up of every subscriber) per element.
// Within a lane the order of arrival holds; no write is merged away, since a
// logged tag must see each value. Safe from any thread.
//
// The queue also keeps the room of the tags' texts (WriteOrderBounds::
// MAX_TAG_TEXT_BYTES): an order takes room for all the texts it brings when
// it is queued, on top of what the table's texts hold (as the cache last
// told) and what the orders before it took, and gives it back once the
// cache has applied it (applied). So an order past the room is refused
// whole while its writer can still answer, and the cache never refuses an
// element of an order it took for want of room: an editor's array was
// answered as written and then applied up to the element that passed it.
// A write of an internal text tag of one element replaces its whole text:
// the room counts the text it holds now as given back, so that a long text
// written again and again does not need twice its room. A text that
// replaces part of an array counts in full while it waits.
//
// The sessions' copies of the internal local tags (LocalTagCopies) have a
// budget of their own, kept the same way: a write of such a tag for a
// session takes the most it can add to them (its element, and the copy of
// the tag the first write of an order's run makes) when it is queued, and
// gives it back once applied. An operator's write past it was answered as
// written and then refused by the cache.
class WriteQueue {
public:
    // Everything queued, and what one lane may hold of it, in the bytes of
    // WriteOrderBounds: once its share is full a writer is refused while the
    // others still find room. A lane that holds less than its share takes
    // any order within the limit. `textBytes`: the room of the texts;
    // `localBytes`: the budget of the sessions' copies.
    WriteQueue(std::size_t limitBytes, std::size_t laneLimitBytes, std::size_t textBytes, std::size_t localBytes)
        : lanes(LoopHandOver<Held>::NO_BOUND,
                Held{Lanes({limitBytes, laneLimitBytes}), textBytes, 0, 0, {}, localBytes, 0, 0, {}}) {}

    enum class Added {
        // Queued, and the queue had no drain pending: the caller starts one.
        NeedsDrain,
        Queued,
        // Nothing of them queued: they would pass their lane's share or the limit.
        Refused,
        // Nothing of them queued: their texts would pass the room of the texts.
        NoTextRoom,
        // Nothing of them queued: the sessions' copies they may add to would
        // pass their budget.
        NoLocalRoom,
    };
    // The writes as one order: all of them or none.
    Added add(std::vector<WriteTagRequest> requests);

    // Writes taken for the cache, and the room of the sessions' copies they
    // took, which applied gives back.
    struct Taken {
        std::vector<WriteTagRequest> writes;
        std::size_t localRoom = 0;
    };

    // What the table holds once taken writes are applied, or after another
    // change: its texts, and the sessions' copies (LocalTagCopies::bytes).
    struct TableHolds {
        std::size_t texts = 0;
        std::size_t copies = 0;
    };
    // On the cache's thread, once taken writes are applied: gives back the
    // room their texts took (WriteOrderBounds::textBytesOf of what was taken)
    // and the room of the copies (Taken::localRoom), and notes what the
    // table holds now.
    // `singles`: the texts the internal text tags of one element that the
    // writes named hold now (TagTable::singleText).
    void applied(std::size_t textBytes, std::size_t localRoom, TableHolds table,
                 std::vector<std::pair<std::string, std::size_t>> const& singles);
    // What the table holds now, after a change that no queued write made (a
    // driver's values, a session's end); after a new list, with the texts of
    // its internal text tags of one element and, per internal local tag,
    // what the first copy of it costs (LocalTagCopies::mostAddedByCopy).
    void tableHolds(TableHolds table);
    void tableHolds(TableHolds table, std::unordered_map<std::string, std::size_t> singles,
                    std::unordered_map<std::string, std::size_t> localCopies);
    // The texts held and waiting, as the room counts them.
    std::size_t textBytes() const;
    std::size_t textRoom() const;
    // The same of the sessions' copies.
    std::size_t localBytes() const;
    std::size_t localRoom() const;

    // Up to `perLane` of each lane's oldest writes, lane after lane; whether
    // writes are left (the drain is then still pending, and runs again).
    std::pair<Taken, bool> take(std::size_t perLane);
    // Everything queued, for a step that must come after every write queued
    // before it (a read, a session's end). Leaves a pending drain pending.
    Taken takeAll();
    // Forgets every write (the service stops) and any pending drain.
    void clear();

    std::size_t heldBytes() const;

private:
    // A write as it waits, with the room of the copies it took: an order's
    // run of one tag and session makes the copy once, which only the order
    // knows, and a drain may take part of a run.
    struct Queued {
        WriteTagRequest request;
        std::size_t localRoom = 0;
    };
    struct Traits {
        static WriterLane laneOf(Queued const& queued) { return writerLaneOf(queued.request); }
        // As WriteOrderBounds counts it, which the writers check first.
        static std::size_t bytesOf(Queued const& queued) { return WriteOrderBounds::bytesOf(queued.request); }
    };

    using Lanes = WriterLanes<Queued, Traits>;
    struct Held {
        Lanes lanes;
        std::size_t textRoom = 0;
        // The texts of the table, and those of the writes queued or taken
        // and not yet applied.
        std::size_t tableText = 0;
        std::size_t waitingText = 0;
        std::unordered_map<std::string, std::size_t> singleTexts;
        // The same of the sessions' copies, and the internal local tags of
        // the list in force with what a first copy of each costs.
        std::size_t localRoom = 0;
        std::size_t tableLocal = 0;
        std::size_t waitingLocal = 0;
        std::unordered_map<std::string, std::size_t> localCopies;
        bool empty() const { return lanes.empty(); }
    };
    static Taken unwrap(std::vector<Queued> queued);
    // The one loop the drains go to: the service clears the queue at every
    // start and stop.
    static constexpr std::uint64_t ROUND = 1;
    // Bounded by the lanes' own limits, which refuse what would pass them.
    LoopHandOver<Held> lanes;
};

}  // namespace OstrelIot::TagCache
