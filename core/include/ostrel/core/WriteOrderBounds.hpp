#pragma once

#include "ostrel/core/WriteTagRequest.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace OstrelIot {

// What the tag cache's queue of writes holds, and the one measure of it that
// every writer shares. Scripts and other services write as fast as they
// loop, one text may be 64 KiB and one order a whole array of 65,536
// elements: the queue would hold whatever they send while the cache's thread
// is busy. An order is counted as the heap holds it, each element a request
// of its own with its copy of the id, so that 7 MB of short texts in one
// array are some 16 MiB queued. A writer that answers a client (the editor's
// and the operator server's writes, a script's call) refuses an order past
// the queue's bytes before it answers: the queue could never take it, and
// the client would be told it was written.
//
// The texts an order brings are also measured against what the cache's tags
// may hold of texts: the queue takes that room for the whole order when it
// takes the order, so that an order the cache could not hold is refused
// whole before the writer answers, and one it took is never refused in part
// on the cache's thread afterwards.
struct WriteOrderBounds {
    // Everything queued. One writer may fill a quarter of it, so that a
    // flooding script leaves room for the operators' writes; a writer below
    // its quarter may still place one order up to the whole.
    static constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{16} << 20;
    static constexpr std::size_t MAX_QUEUED_BYTES_PER_WRITER = MAX_QUEUED_BYTES / 4;
    // The texts of the tag cache's global tags together, and of the writes
    // queued for them. A text tag may take 64 KiB per element and 65,536
    // elements, and every service that shows or logs the values mirrors
    // them.
    static constexpr std::size_t MAX_TAG_TEXT_BYTES = std::size_t{16} << 20;

    // One write as the queue holds it: the request, its id and its text.
    static std::size_t bytesOf(WriteTagRequest const& request);
    static std::size_t bytesOf(std::span<WriteTagRequest const> order);
    // The bytes of the texts the write brings (0 for a number or a Boolean),
    // the room it takes of MAX_TAG_TEXT_BYTES while it waits.
    static std::size_t textBytesOf(WriteTagRequest const& request);
    static std::size_t textBytesOf(std::span<WriteTagRequest const> order);
    // Empty when the queue can take the order (once it has room), else the
    // reason, which names the bound.
    static std::string fault(std::span<WriteTagRequest const> order);
    // What a writer that answers a client says of an order the tag cache
    // refused now, all of it: a later try may find room. Besides the queue's
    // bytes and the room of the texts, the cache takes the room of the
    // sessions' copies of local tags an order may add to (LocalTagCopies)
    // as it queues the order, so that those are never refused after the
    // answer either.
    static constexpr char const* NO_ROOM_NOW =
        "tag not written: the queue of writes is full, or the texts of the tags or the sessions' copies of "
        "local tags would pass what they may hold; try again";
};

}  // namespace OstrelIot
