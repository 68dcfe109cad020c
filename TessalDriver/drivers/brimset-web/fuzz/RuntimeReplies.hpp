#pragma once

// The IEC runtime's replies for the fuzz targets and their seeds: a reply's
// frames in one byte string (each frame as two bytes of length, little-endian,
// and its bytes), and the body of a reply as the runtime encodes it.

#include <czmq.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Connector::Fuzzing {

// A message of the frames; a last frame shorter than its length keeps what
// there is.
inline zmsg_t* framesToMessage(std::string_view bytes) {
    zmsg_t* message = zmsg_new();
    while (bytes.size() >= 2) {
        std::size_t const length = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8;
        bytes.remove_prefix(2);
        auto const frame = bytes.substr(0, length);
        zmsg_addmem(message, frame.data(), frame.size());
        bytes.remove_prefix(frame.size());
    }
    return message;
}

inline std::string messageToFrames(std::vector<std::string> const& frames) {
    std::string bytes;
    for (auto const& frame : frames) {
        bytes.push_back(static_cast<char>(frame.size() & 0xff));
        bytes.push_back(static_cast<char>(frame.size() >> 8 & 0xff));
        bytes += frame;
    }
    return bytes;
}

}  // namespace Connector::Fuzzing
