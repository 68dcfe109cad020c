#pragma once

#include "ostrel/core/ByteBudget.hpp"
#include "ostrel/core/ByteHolders.hpp"

#include <cstddef>

namespace OstrelIot {

// What clients of every web server of the process together may make it
// hold: one budget for request bodies, one for answers and the messages
// waiting on websockets (and the holders a server counts with its answers).
// Each server's own budgets are shares of these (ByteBudget nesting), and an
// address group's share (addressGroupOf) holds across the servers: a client
// that spreads over the four servers and many addresses of its /64 gets no
// more than on one. Made once by the host and handed to every server.
struct ClientBudgets {
    // Room for one body of the largest size a server takes (16 MiB) and a
    // few of some MiB beside it; a server's own bound per body stays its own.
    static constexpr std::size_t BODY_BYTES = 20 * 1024 * 1024;
    static constexpr std::size_t BODY_BYTES_PER_GROUP = 16 * 1024 * 1024;
    // Small bodies (a server's smallBody, at most 16 KiB each: a write, a
    // session's opening, a registration) have room of their own, so that
    // large bodies of many addresses that fill theirs never refuse an
    // ordinary request: 256 at once, 64 of a group. Held for the time a
    // request is read and handled, a few ms.
    static constexpr std::size_t SMALL_BODY_BYTES = 4 * 1024 * 1024;
    static constexpr std::size_t SMALL_BODY_BYTES_PER_GROUP = 1024 * 1024;
    // Answers not yet read and messages waiting on websockets: what
    // screens that read ever have waiting together fits many times; the
    // three bounds together keep what clients make the process hold within
    // some 64 MB whatever they do on which servers.
    static constexpr std::size_t ANSWER_BYTES = 40 * 1024 * 1024;
    static constexpr std::size_t ANSWER_BYTES_PER_GROUP = 24 * 1024 * 1024;

    ClientBudgets(std::size_t bodyBytes = BODY_BYTES, std::size_t bodyBytesPerGroup = BODY_BYTES_PER_GROUP,
                  std::size_t answerBytes = ANSWER_BYTES, std::size_t answerBytesPerGroup = ANSWER_BYTES_PER_GROUP,
                  std::size_t smallBodyBytes = SMALL_BODY_BYTES,
                  std::size_t smallBodyBytesPerGroup = SMALL_BODY_BYTES_PER_GROUP)
        : bodies(bodyBytes, bodyBytesPerGroup),
          smallBodies(smallBodyBytes, smallBodyBytesPerGroup),
          answers(answerBytes, answerBytesPerGroup) {}

    ByteBudget bodies;
    ByteBudget smallBodies;
    // A message waiting on websockets of several clients counts once in
    // the limit and once in each of their groups' shares (ByteBudget::
    // takeOnce, takeShare).
    ByteBudget answers;
    // The websockets of every server that hold room of `answers`: a message
    // that finds none closes the one that holds the most (of its group when
    // the group's share is full), whichever server it is on.
    ByteHolders waiting;
};

}  // namespace OstrelIot
