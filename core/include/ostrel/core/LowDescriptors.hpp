#pragma once

#include <cstddef>

namespace OstrelIot {

// Descriptor numbers below 1024 for libraries that wait with select().
// An fd_set holds descriptors 0 to 1023 only; glibc aborts the process
// ("bit out of range 0 - FD_SETSIZE") when a higher one is put into it, and
// libmodbus waits on every connection of the Modbus driver with select().
// A flood of web connections would otherwise push the driver's next socket
// past 1023 and end the process at its reconnect.
//
// Slots below the limit are held open on /dev/null while nobody uses them,
// so that no other thread's socket() or open() can take them. A descriptor
// moves into a slot with dup3(), which replaces the placeholder in one step,
// and goes back the same way: at no moment is a slot free for another
// thread to take, so no lock over the whole process's descriptor creation
// is needed.
class LowDescriptors {
public:
    // The first number select() cannot wait on.
    static constexpr int SELECT_LIMIT = 1024;

    // Holds `count` more free slots below the limit, as far as free numbers
    // below it remain. Called at program start, before connections can take
    // the low numbers. Returns the number of free slots held afterwards.
    static std::size_t reserve(std::size_t count);

    // Gives back a descriptor select() can wait on for the same open file:
    // the descriptor itself when it is below the limit, else a slot the
    // descriptor moves into (the original number is closed). Returns -1 with
    // errno EMFILE, leaving the descriptor open, when no slot and no other
    // number below the limit is free.
    static int moveBelowSelectLimit(int descriptor);

    // Closes a descriptor; a slot becomes a placeholder again instead of a
    // free number.
    static void close(int descriptor);
};

// Raises the process's soft limit of open descriptors towards its hard
// limit (at most `wanted`). The soft limit of 1024 that many systems set is
// there for select(); with the select() users kept below it (LowDescriptors),
// the web servers' connection caps and the rest of the process need the room.
// Returns the soft limit in force afterwards.
std::size_t raiseOpenFileLimit(std::size_t wanted);

}  // namespace OstrelIot
