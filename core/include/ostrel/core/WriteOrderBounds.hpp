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
struct WriteOrderBounds {
    // Everything queued. One writer may fill a quarter of it, so that a
    // flooding script leaves room for the operators' writes; a writer below
    // its quarter may still place one order up to the whole.
    static constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{16} << 20;
    static constexpr std::size_t MAX_QUEUED_BYTES_PER_WRITER = MAX_QUEUED_BYTES / 4;

    // One write as the queue holds it: the request, its id and its text.
    static std::size_t bytesOf(WriteTagRequest const& request);
    static std::size_t bytesOf(std::span<WriteTagRequest const> order);
    // Empty when the queue can take the order (once it has room), else the
    // reason, which names the bound.
    static std::string fault(std::span<WriteTagRequest const> order);
};

}  // namespace OstrelIot
