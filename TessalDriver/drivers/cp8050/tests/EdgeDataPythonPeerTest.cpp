// The edge-data client against a server written apart from it, in Python
// with python3-flatbuffers and flatc's code for the same schema: paged
// discovery, a value event, a keep-alive and a write cross the socket as
// the other end understands them.
#include "EdgeData.hpp"

#include "ostrel/testing/ChildProcess.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace OstrelIot {
namespace {

using namespace std::chrono_literals;

// Starts the Python server as a child process, points the client at its socket and walks one
// connection through its life: discovery, an event, a write, an idle keep-alive and the
// disconnect. The client's side is checked through its records, the server's side through the JSON
// lines it prints. The steps build on each other, since the pages, the event and the write are
// expected in this order on the one link.
TEST(EdgeDataPythonPeerTest, AServerOfAnotherMakeUnderstandsTheClientAndIsUnderstood) {
    Testing::TempDirectory folder;
    auto const socketPath = (folder / "edgedata").string();
    // The folder is declared before the server and so destroyed after it; the socket path and the
    // error output both lie in it.
    Testing::ChildProcess server(
        {"/usr/bin/python3", OSTREL_EDGEDATA_PYTHON_SERVER, socketPath, OSTREL_EDGEDATA_PYTHON_DIR}, {},
        folder / "server.err");
    // The client may connect only once the server says it listens, as a connect with nobody
    // listening fails at once.
    ASSERT_TRUE(server.waitForLine("listening", 20s))
        << "the Python edge-data server did not start (needs /usr/bin/python3 with python3-flatbuffers)";
    edge_data_set_socket_path(socketPath);

    ASSERT_EQ(edge_data_connect(), 0);
    auto const* lists = edge_data_discover();
    ASSERT_NE(lists, nullptr);
    ASSERT_EQ(lists->readable_count, 25u);
    ASSERT_EQ(lists->writeable_count, 2u);
    // The writeable list runs from the newest to the oldest, so 102 in front is the one discovered
    // last.
    EXPECT_EQ(lists->writeable[0], 102u);
    struct Expected {
        std::uint32_t handle;
        E_EDGE_DATA_TYPE type;
        std::uint64_t bits;
    };
    T_EDGE_DATA_VALUE half{};
    half.float32 = 4.5f;
    T_EDGE_DATA_VALUE double_{};
    double_.float64 = 5.5;
    // Bits are compared rather than numbers: ~2 is the 64-bit pattern of -3, and the FLOAT and
    // DOUBLE rows take theirs from the two unions above.
    for (auto const& e : {Expected{2, E_EDGE_DATA_TYPE_UINT32, 2}, Expected{3, E_EDGE_DATA_TYPE_INT64, ~2ull},
                          Expected{4, E_EDGE_DATA_TYPE_UINT64, 4}, Expected{5, E_EDGE_DATA_TYPE_FLOAT, half.uint32},
                          Expected{6, E_EDGE_DATA_TYPE_DOUBLE, double_.uint64}}) {
        auto const* record = edge_data_get_data(e.handle);
        ASSERT_NE(record, nullptr) << e.handle;
        EXPECT_EQ(record->type, e.type) << e.handle;
        EXPECT_EQ(record->type == E_EDGE_DATA_TYPE_FLOAT ? record->value.uint32 : record->value.uint64, e.bits)
            << e.handle;
        EXPECT_EQ(record->quality, e.handle - 1);
        EXPECT_EQ(record->timestamp, 1000 * static_cast<std::int64_t>(e.handle));
    }
    EXPECT_STREQ(edge_data_get_data(25)->name, "py24");
    // Two pages of 20 and 7, then the empty one.
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        // Each wait has to move on to a later line, since the same prefix must bring the sequences
        // 1, 2 and 3 in turn.
        auto const line = server.waitForLine("{\"frame\"", 10s);
        ASSERT_TRUE(line);
        auto const frame = nlohmann::json::parse(*line);
        EXPECT_EQ(frame["frame"], 1);
        EXPECT_EQ(frame["flags"], 1);
        EXPECT_EQ(frame["sequence"], sequence);
    }

    // The server's event after the discovery: handle 1 becomes 77.
    std::uint32_t const handles[] = {1};
    // The event comes in its own time and shows in the record only after a read, so each try reads
    // again before it looks at the value.
    ASSERT_TRUE(Testing::eventually(
        [&] { return edge_data_sync_read(handles, 1) == 0 && edge_data_get_data(1)->value.int32 == 77; }));
    EXPECT_EQ(edge_data_get_data(1)->quality, 3u);
    EXPECT_EQ(edge_data_get_data(1)->timestamp, 123456789);

    auto* target = edge_data_get_writeable_data(102);
    target->value.float64 = 2.25;
    std::uint32_t const written[] = {102};
    ASSERT_EQ(edge_data_sync_write(written, 1), 0);
    auto const write = server.waitForLine("{\"write\"", 10s);
    ASSERT_TRUE(write);
    EXPECT_EQ(nlohmann::json::parse(*write),
              (nlohmann::json{{"write", 102}, {"type", 6}, {"access", 1}, {"name", false}, {"value", 2.25}}));

    // Three idle seconds bring a keep-alive, answered by the server.
    auto const keepAlive = server.waitForLine("{\"frame\": 0", 10s);
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(nlohmann::json::parse(*keepAlive)["flags"], 1);
    EXPECT_EQ(edge_data_sync_read(handles, 1), 0);

    // The socket path is kept outside this test's objects, so it is put back once the link is
    // down.
    edge_data_disconnect();
    edge_data_set_socket_path(EDGE_DATA_DEFAULT_SOCKET_PATH);
}

}  // namespace
}  // namespace OstrelIot
