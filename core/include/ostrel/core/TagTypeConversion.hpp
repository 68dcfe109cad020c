#pragma once

#include "ostrel/core/TagEnums.hpp"
#include "ostrel/core/TagValue.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace OstrelIot {

struct TagDefinition;

// A written value in the kind that a tag of `type` holds, where the meaning
// is plain. Front ends send what an input field holds, often a text ("5",
// "7.5"), and a write of the wrong kind would otherwise be lost on the way.
// The tag cache (internal tags) and the driver framework (device tags) both
// convert with it, so a write means the same whichever owns the tag.
//  - Numeric tag: a text that is a plain decimal number: an optional '-',
//    digits with an optional decimal point and fraction, an optional
//    exponent ("7.5", "-0.25", ".5", "1e3"), nothing else (no blank, no '+'
//    in front, no decimal comma, no "inf" or "nan"). A fraction or exponent
//    gives the nearest double; a whole number must be at most 2^53 in
//    magnitude, so that the double holds it exactly. One beyond the double's
//    range is refused.
//  - Boolean tag: the texts "true", "false", "1" and "0", and the numbers 1
//    and 0.
//  - String tag: a number, as the shortest text that reads back as the same
//    double ("5", "0.1", "1e+21").
// A value that already has the tag's kind stays as it is. Anything else, a
// value without content included, is left unchanged and gives false (a type
// code outside these three takes any value with content).
bool convertToTagType(TagValue& value, TagType type);

// Why a write of the value to a tag of `type` was refused, for the log:
// "takes Numeric values, not \"fast\"" (a text quoted and cut, as outside text).
std::string refusedConversionReason(TagValue const& value, TagType type);

// Why the owner of a tag (the tag cache or its driver) will refuse a write of
// the value to element `index` of the tag with this definition (null: no tag
// has the id): "unknown tag", "is read-only" (a device tag of IOType Input,
// which its driver never writes), "has 10 element(s), no element 10", the
// conversion's reason, a text past the tag's "maxLength", or an internal
// session-local tag written outside a session (`sessionId`: the session the
// write is for), which the tag cache has no copy to put it in; nothing when
// the write fits. A route that answers a client's write asks first: the
// write itself is only queued, and a refusal answered as written would tell
// the client a value that never came.
std::optional<std::string> refusedWriteReason(TagDefinition const* definition, std::uint64_t index,
                                              TagValue const& value, std::optional<std::uint64_t> sessionId);

}  // namespace OstrelIot
