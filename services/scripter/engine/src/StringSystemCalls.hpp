/*
 * Declares the text functions that scripts call by name. They are static and share one signature,
 * so a table of plain function pointers can hold them, and there is no object state between calls.
 * The argument list is passed by reference because it also carries the output: a method may
 * overwrite an argument, and the returned value reports the outcome.
 */
#pragma once

#include "ostrel/script-engine/SystemCallValue.hpp"

namespace OstrelIot::Scripter::SystemCalls {

// The text system calls. Positions, lengths and counts are in bytes of the
// UTF-8 text, from 0.
class StringSystemCalls {
public:
    // Sought text first, searched text second, the opposite of stringIndexOf; the two also report
    // a miss with different numbers.
    static SystemCallValue pos(SystemCallValues& values);
    static SystemCallValue stringIndexOf(SystemCallValues& values);
    static SystemCallValue stringStartsWith(SystemCallValues& values);
    static SystemCallValue stringEndsWith(SystemCallValues& values);
    static SystemCallValue length(SystemCallValues& values);
    static SystemCallValue stringToUpper(SystemCallValues& values);
    static SystemCallValue stringToLower(SystemCallValues& values);
    static SystemCallValue stringReplace(SystemCallValues& values);
    static SystemCallValue stringInsert(SystemCallValues& values);
    static SystemCallValue stringRemove(SystemCallValues& values);
    static SystemCallValue getSubString(SystemCallValues& values);
    static SystemCallValue stringTrim(SystemCallValues& values);
    static SystemCallValue stringTemplate(SystemCallValues& values);
    static SystemCallValue stringFormat(SystemCallValues& values);
    static SystemCallValue str(SystemCallValues& values);
    static SystemCallValue appendString(SystemCallValues& values);
    static SystemCallValue val(SystemCallValues& values);
    // The three number conversions from here on go through val and accept the same texts.
    static SystemCallValue stringToReal(SystemCallValues& values);
    static SystemCallValue stringToInt(SystemCallValues& values);
    static SystemCallValue isNumeric(SystemCallValues& values);
    static SystemCallValue dateToStr(SystemCallValues& values);
    static SystemCallValue stringRegExIsMatch(SystemCallValues& values);
};

}  // namespace OstrelIot::Scripter::SystemCalls
