#pragma once

#include "ChannelSecurity.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot::OpcUa::Fuzzing {

// Decodes outside bytes the way the client meets them: the first byte picks
// what the rest is read as (a built-in value, a service message with its
// type id, a message chunk). Decoding errors are expected and swallowed;
// anything else (a crash, a sanitizer report, another exception) is a
// finding. True when the bytes decoded without a decoding error.
bool decodeAll(std::string_view bytes);

// The two ends of a secured channel between the test identities, with the
// keys of fixed nonces for token 1: the client's end (which the fuzz target
// opens secured chunks with) or the server's, which writes what the client
// end accepts.
std::unique_ptr<ChannelSecurity> testChannelSecurity(std::string const& policyUri, MessageSecurityMode mode,
                                                     bool serverEnd);

// Inputs for the fuzz target that decode: one or more per selector, made
// with the stack's own encoders.
struct Seed {
    std::string name;
    std::string bytes;  // selector byte first
};
std::vector<Seed> makeSeeds();

}  // namespace OstrelIot::OpcUa::Fuzzing
