// The IEC runtime's replies under libFuzzer, whole: the frames as the
// Majordomo client receives them (RuntimeReplies.hpp), the envelope taken
// off, the status checked and the MessagePack body read into applications or
// variables (the first byte's lowest bit picks which).
#include "MdpClient.hpp"
#include "PLCConnector.hpp"
#include "RuntimeReplies.hpp"

#include <cstdint>
#include <list>
#include <string_view>

using namespace Connector;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    bool const variables = (data[0] & 1) != 0;
    zmsg_t* reply = mdp_client_unwrap(
        Fuzzing::framesToMessage(std::string_view(reinterpret_cast<char const*>(data) + 1, size - 1)));
    if (reply == nullptr) return 0;
    if (variables) {
        std::list<IecVariable> list;
        PLCConnector::readVariables(reply, &list);
    } else {
        std::list<IecApplication> list;
        PLCConnector::readApplications(reply, &list);
    }
    zmsg_destroy(&reply);
    return 0;
}
