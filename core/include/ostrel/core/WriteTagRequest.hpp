#pragma once

#include "ostrel/core/TagValue.hpp"
#include "ostrel/core/WriterLanes.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace OstrelIot {

// Who asks for a write: the system (a service, or a script of the project)
// or a client from outside (an operator's screen through "/WriteTag", the
// tag editor), which may not write the tags the system owns.
enum class TagWriter { System, Client };

// One write order: the same four arguments as the tag service's single
// write, which is always the system's, and who asks.
struct WriteTagRequest {
    std::string id;
    TagValue value;
    std::uint64_t index = 0;
    // For session-local tags: the operator session that writes.
    std::optional<std::uint64_t> sessionId;
    TagWriter writer = TagWriter::System;

    bool operator==(WriteTagRequest const&) const = default;
};

// The lane of the request's writer in a queue of writes (WriterLanes).
inline WriterLane writerLaneOf(WriteTagRequest const& request) {
    return {static_cast<int>(request.writer), request.sessionId ? *request.sessionId + 1 : 0};
}

}  // namespace OstrelIot
