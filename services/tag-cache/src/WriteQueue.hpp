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
class WriteQueue {
public:
    // Everything queued, and what one lane may hold of it, in the bytes of
    // WriteOrderBounds: once its share is full a writer is refused while the
    // others still find room. A lane that holds less than its share takes
    // any order within the limit. `textBytes`: the room of the texts.
    WriteQueue(std::size_t limitBytes, std::size_t laneLimitBytes, std::size_t textBytes)
        : lanes(LoopHandOver<Held>::NO_BOUND, Held{Lanes({limitBytes, laneLimitBytes}), textBytes, 0, 0, {}}) {}

    enum class Added {
        // Queued, and the queue had no drain pending: the caller starts one.
        NeedsDrain,
        Queued,
        // Nothing of them queued: they would pass their lane's share or the limit.
        Refused,
        // Nothing of them queued: their texts would pass the room of the texts.
        NoTextRoom,
    };
    // The writes as one order: all of them or none.
    Added add(std::vector<WriteTagRequest> requests);

    // On the cache's thread, once taken writes are applied: gives back the
    // room their texts took (WriteOrderBounds::textBytesOf of what was taken)
    // and notes what the table's texts hold now.
    // `singles`: the texts the internal text tags of one element that the
    // writes named hold now (TagTable::singleText).
    void applied(std::size_t textBytes, std::size_t tableTextBytes,
                 std::vector<std::pair<std::string, std::size_t>> const& singles);
    // What the table's texts hold now, after a change that no queued write
    // made (a driver's values); after a new list, with the texts of its
    // internal text tags of one element.
    void tableTexts(std::size_t tableTextBytes);
    void tableTexts(std::size_t tableTextBytes, std::unordered_map<std::string, std::size_t> singles);
    // The texts held and waiting, as the room counts them.
    std::size_t textBytes() const;
    std::size_t textRoom() const;

    // Up to `perLane` of each lane's oldest writes, lane after lane; whether
    // writes are left (the drain is then still pending, and runs again).
    std::pair<std::vector<WriteTagRequest>, bool> take(std::size_t perLane);
    // Everything queued, for a step that must come after every write queued
    // before it (a read, a session's end). Leaves a pending drain pending.
    std::vector<WriteTagRequest> takeAll();
    // Forgets every write (the service stops) and any pending drain.
    void clear();

    std::size_t heldBytes() const;

private:
    struct Traits {
        static WriterLane laneOf(WriteTagRequest const& request) { return writerLaneOf(request); }
        static std::size_t bytesOf(WriteTagRequest const& request) { return WriteOrderBounds::bytesOf(request); }
    };

    using Lanes = WriterLanes<WriteTagRequest, Traits>;
    struct Held {
        Lanes lanes;
        std::size_t textRoom = 0;
        // The texts of the table, and those of the writes queued or taken
        // and not yet applied.
        std::size_t tableText = 0;
        std::size_t waitingText = 0;
        std::unordered_map<std::string, std::size_t> singleTexts;
        bool empty() const { return lanes.empty(); }
    };
    // The one loop the drains go to: the service clears the queue at every
    // start and stop.
    static constexpr std::uint64_t ROUND = 1;
    // Bounded by the lanes' own limits, which refuse what would pass them.
    LoopHandOver<Held> lanes;
};

}  // namespace OstrelIot::TagCache
