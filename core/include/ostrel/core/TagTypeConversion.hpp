#pragma once

#include "ostrel/core/TagEnums.hpp"
#include "ostrel/core/TagValue.hpp"

namespace OstrelIot {

// A written value in the kind that a tag of `type` holds, where the meaning
// is plain. Front ends send what an input field holds, often a text ("5"),
// and a write of the wrong kind would otherwise be lost on the way.
//  - Numeric tag: a text that is a whole decimal number, that is an optional
//    '-' followed by digits and nothing else (no blank, no '+', no decimal
//    point, no exponent), of at most 2^53 in magnitude so that the double
//    holds it exactly.
//  - Boolean tag: the texts "true", "false", "1" and "0", and the numbers 1
//    and 0.
//  - String tag: a number, as the shortest text that reads back as the same
//    double ("5", "0.1", "1e+21").
// A value that already has the tag's kind stays as it is. Anything else, a
// value without content included, is left unchanged and gives false (a type
// code outside these three takes any value with content).
bool convertToTagType(TagValue& value, TagType type);

}  // namespace OstrelIot
