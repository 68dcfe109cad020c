// The edge-data client's frames under libFuzzer: the input is what the
// server sends on the socket, frames of a 16-byte header and a payload, taken
// apart as the receive thread does and handed to the store's handlers of
// discover replies and edge events (each payload through the FlatBuffers
// verifier first).
#include "EdgeData.hpp"
#include "EdgeDataLink.hpp"

#include <cstdint>
#include <cstring>

using namespace edgedata;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // The link record is large (its buffers): one for every run, emptied after each.
    static auto* connection = new EDGEDATA_IPC_FD;
    static std::uint8_t reply[MAX_PAYLOAD];
    while (size >= HEADER_SIZE) {
        FrameHeader header;
        std::memcpy(&header, data, HEADER_SIZE);
        data += HEADER_SIZE;
        size -= HEADER_SIZE;
        // As the link: a longer payload ends it, a shorter input is a read error.
        if (header.length > MAX_PAYLOAD || header.length > size) break;
        // The payload in a buffer of its own size, so that a read past it shows.
        std::uint8_t* payload = new std::uint8_t[header.length];
        std::memcpy(payload, data, header.length);
        if (header.type == TYPE_DISCOVER) {
            edgedata_flatbuffers_discover_message_parse(connection, payload, header.length);
        } else if (header.type == TYPE_EDGE_EVENT) {
            edgedata_flatbuffers_edge_event_receive(connection, payload, header.length, reply, sizeof reply);
        }
        delete[] payload;
        data += header.length;
        size -= header.length;
    }
    connection->read_map.clear();
    connection->write_map.clear();
    // Without a connection this only empties the handle lists.
    edge_data_disconnect();
    return 0;
}
