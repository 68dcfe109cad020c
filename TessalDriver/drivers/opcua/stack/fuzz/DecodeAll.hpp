#pragma once

#include <string_view>

namespace OstrelIot::OpcUa::Fuzzing {

// Decodes outside bytes the way the client meets them: the first byte picks
// what the rest is read as (a built-in value, a service message with its
// type id, a message chunk). Decoding errors are expected and swallowed;
// anything else (a crash, a sanitizer report, another exception) is a
// finding.
void decodeAll(std::string_view bytes);

}  // namespace OstrelIot::OpcUa::Fuzzing
