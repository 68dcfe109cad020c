#pragma once

#include "ostrel/opcua/BuiltinTypes.hpp"

namespace OstrelIot::OpcUa::Fuzzing {

// A self-signed RSA 2048 certificate and its private key, both DER, made in
// memory (once per process: key generation is slow). For the fuzz target,
// its seeds and the tests of channel security.
struct TestIdentity {
    ByteString certificate;
    ByteString privateKey;
};

TestIdentity const& testIdentity(int which = 0);

}  // namespace OstrelIot::OpcUa::Fuzzing
