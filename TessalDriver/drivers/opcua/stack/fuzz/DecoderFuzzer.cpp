// libFuzzer entry for the decoders; built and run by scripts/fuzz.sh opcua-decoder.
#include "DecodeAll.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    OstrelIot::OpcUa::Fuzzing::decodeAll(std::string_view(reinterpret_cast<char const*>(data), size));
    return 0;
}
