// Writes the seeds of the edge-data frame fuzz target into a folder: a
// discover reply with a data point of every type, then events for some of
// them, as the server sends them; run by the build.
#include "EdgeDataLink.hpp"

#include "edgedata_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace edgedata;
namespace fb = edgedata_flatbuffers;

namespace {

// The handle also seeds the value, so it must not be zero: the double member divides by it.
flatbuffers::Offset<fb::EdgeDataInfo> info(flatbuffers::FlatBufferBuilder& builder, std::string const& name,
                                           std::uint32_t handle, fb::EdgeDataType type, std::uint32_t access) {
    // FlatBuffers cannot build a string or table inside an open table, so the name and the values
    // are finished before the record that refers to them.
    auto const text = builder.CreateString(name);
    std::int64_t const n = handle;
    // Each member gets its own number: handle 2 gives -2, 2, -2000000, 2 shifted left by 40 bits,
    // -5.0 and 5e299.
    auto const values = fb::EdgeDataInfo_::CreateAnonymous0(
        builder, static_cast<std::int32_t>(-n), handle, -n * 1'000'000, static_cast<std::uint64_t>(n) << 40,
        -2.5F * static_cast<float>(n), 1e300 / static_cast<double>(n));
    return fb::CreateEdgeDataInfo(builder, text, handle, type, access, 0, 1'700'000'000'000'000'000, values);
}

// The builder must be finished first: its size becomes the header's length, which the fuzz target
// uses to find the next frame.
void appendFrame(std::string& stream, std::uint32_t type, std::uint32_t sequence, std::uint8_t flags,
                 flatbuffers::FlatBufferBuilder const& builder) {
    FrameHeader const header{type, builder.GetSize(), sequence, flags, {0, 0, 0}};
    stream.append(reinterpret_cast<char const*>(&header), HEADER_SIZE);
    stream.append(reinterpret_cast<char const*>(builder.GetBufferPointer()), builder.GetSize());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: edge-data-frames-fuzz-seeds <folder>\n";
        return 2;
    }
    std::filesystem::path const folder = argv[1];
    std::filesystem::create_directories(folder);

    flatbuffers::FlatBufferBuilder discover;
    std::vector<flatbuffers::Offset<fb::EdgeDataInfo>> infos;
    // The events below index this array by handle - 1, so reordering it changes their types too.
    fb::EdgeDataType const types[] = {fb::EdgeDataType_INT32,  fb::EdgeDataType_UINT32, fb::EdgeDataType_INT64,
                                      fb::EdgeDataType_UINT64, fb::EdgeDataType_FLOAT,  fb::EdgeDataType_DOUBLE,
                                      fb::EdgeDataType_NONE};
    std::uint32_t handle = 1;
    for (auto const type : types) {
        // Access cycles through 2, 3, 1 as the handle rises from 1.
        infos.push_back(info(discover, "point" + std::to_string(handle), handle, type, handle % 3 + 1));
        ++handle;
    }
    discover.Finish(fb::CreateDiscoverMessage(discover, discover.CreateVector(infos)));

    std::string stream;
    appendFrame(stream, TYPE_DISCOVER, 1, FLAG_REPLY, discover);
    // Copied before the events are appended, so this seed holds the discover frame alone.
    std::string const discoverOnly = stream;
    for (std::uint32_t event = 1; event <= 3; ++event) {
        // Offsets are valid only in the builder that made them, so each event builds its record
        // anew.
        flatbuffers::FlatBufferBuilder builder;
        builder.Finish(fb::CreateEdgeEventMessage(
            builder, info(builder, "point" + std::to_string(event), event, types[event - 1], 1)));
        appendFrame(stream, TYPE_EDGE_EVENT, 100 + event, FLAG_REQUEST, builder);
    }
    for (auto const& [name, bytes] : {std::pair{"discover", discoverOnly}, std::pair{"discover-events", stream}}) {
        std::ofstream out(folder / name, std::ios::binary);
        out << bytes;
        // A failed open also leaves the stream failed, so this one check covers it.
        if (!out) {
            std::cerr << "cannot write the seeds into " << folder << "\n";
            return 1;
        }
    }
    return 0;
}
