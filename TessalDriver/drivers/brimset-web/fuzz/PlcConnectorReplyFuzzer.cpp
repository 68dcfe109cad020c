// The PLC connector's reading of a reply body under libFuzzer: the input,
// after a byte whose lowest bit picks applications or variables, is the
// MessagePack body of a reply with status "200", which is taken or refused
// as too large unpacked.
#include "PLCConnector.hpp"

#include <czmq.h>

#include <cstdint>
#include <list>

using namespace Connector;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    bool const variables = (data[0] & 1) != 0;
    zmsg_t* reply = zmsg_new();
    zmsg_addstr(reply, "200");
    zmsg_addmem(reply, nullptr, 0);
    zmsg_addmem(reply, data + 1, size - 1);
    if (variables) {
        std::list<IecVariable> list;
        int const result = PLCConnector::readVariables(reply, &list);
        if (result != 0 && (result != PLCConnector::UNPACKED_TOO_LARGE || !list.empty())) std::abort();
    } else {
        std::list<IecApplication> list;
        int const result = PLCConnector::readApplications(reply, &list);
        if (result != 0 && (result != PLCConnector::UNPACKED_TOO_LARGE || !list.empty())) std::abort();
    }
    zmsg_destroy(&reply);
    return 0;
}
