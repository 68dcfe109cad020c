#pragma once

// The link layer of the edge-data client: frames on a Unix stream socket,
// requests matched to replies by sequence number, a receive thread that
// dispatches every incoming frame, and a keep-alive thread.

#include "EdgeData.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace edgedata {

constexpr std::uint32_t HEADER_SIZE = 16;
constexpr std::uint32_t MAX_PAYLOAD = 4080;
constexpr std::uint32_t MAX_FRAME = HEADER_SIZE + MAX_PAYLOAD;

constexpr std::uint8_t FLAG_REQUEST = 1;
constexpr std::uint8_t FLAG_REPLY = 2;

constexpr std::uint32_t TYPE_KEEP_ALIVE = 0;
constexpr std::uint32_t TYPE_DISCOVER = 1;
constexpr std::uint32_t TYPE_EDGE_EVENT = 2;

// The receive time-out of the socket, the longest a request waits for its
// reply, and the longest one frame takes to go out whole.
constexpr int LINK_TIMEOUT_SECONDS = 8;

// How often a connect that the server has not taken yet asks whether it
// is to be given up: the longest a stop waits for it.
constexpr std::chrono::milliseconds CONNECT_STEP{50};

// Header fields in host byte order: both ends run on the same machine.
struct FrameHeader {
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    std::uint32_t sequence = 0;
    std::uint8_t flags = 0;
    std::uint8_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(FrameHeader) == HEADER_SIZE);

struct Frame {
    FrameHeader header;
    std::uint8_t payload[MAX_PAYLOAD];
};
static_assert(sizeof(Frame) == MAX_FRAME);

}  // namespace edgedata

struct EDGEDATA_IPC_FD;

using EdgeDataHandler = void (*)(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload, std::uint32_t length);
// Returns the length of the reply written into `reply`.
using EdgeDataReplyHandler = std::uint32_t (*)(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload,
                                               std::uint32_t length, std::uint8_t* reply, std::uint32_t capacity);

// Called on the receive thread when everything received has been
// dispatched, before it waits for more. Returns how long, in milliseconds,
// it may wait before the handler wants to be called again although nothing
// arrived; negative: as long as it takes.
using EdgeDataIdleHandler = int (*)(EDGEDATA_IPC_FD* connection);

struct EDGEDATA_CALLBACK {
    std::uint32_t type;
    EdgeDataHandler handler;
};
struct EDGEDATA_CALLBACK_WITH_REPLY {
    std::uint32_t type;
    EdgeDataReplyHandler handler;
};

// One entry of the data-point store: the caller's record and the one the
// receive thread keeps current.
struct EDGEDATA_VALUES {
    std::string name;
    T_EDGE_DATA external;
    T_EDGE_DATA internal;
    EdgeDataEventCallback callback;
};

// By handle. A node container: callers keep pointers to the records.
using EdgeDataMap = std::unordered_map<std::uint32_t, EDGEDATA_VALUES>;

struct EDGEDATA_IPC_FD {
    int fd = -1;
    std::string socket_path;
    // Set from connect until the receive loop ends; changed under
    // write_lock, read without it by edgedata_ipc_is_connected: a sender
    // holds write_lock while the peer takes its time over a frame, and a
    // poll (on the driver thread, under the store's mutex, which the
    // stop's interrupt needs) must not wait for that.
    std::atomic<bool> connected{false};

    edgedata::Frame tx_frame{};  // owned by whoever holds write_lock
    edgedata::Frame rx_frame{};  // owned by the receive thread
    // Bytes received but not yet taken into rx_frame: one read brings in
    // as many frames as have arrived. Receive thread only.
    std::uint8_t rx_buffer[16 * edgedata::MAX_FRAME];
    std::size_t rx_begin = 0;
    std::size_t rx_end = 0;
    // Replies to frames already received, sent together once nothing more
    // waits to be read: a burst of events costs one write, not one each.
    // Receive thread only; written out under write_lock.
    std::uint8_t reply_batch[16 * edgedata::MAX_FRAME];
    std::size_t reply_batch_length = 0;
    std::uint32_t sequence = 0;  // guarded by write_lock

    // The one outstanding request, guarded by reply_mutex.
    std::mutex reply_mutex;
    std::condition_variable reply_signal;
    bool waiting = false;
    bool replied = false;
    bool reply_failed = false;
    std::uint32_t awaited_sequence = 0;

    std::mutex request_lock;
    std::mutex write_lock;

    std::thread recv_thread;
    std::thread keep_alive_thread;
    std::atomic<bool> stop{false};
    // Wakes the keep-alive thread at once when the link stops.
    std::mutex stop_mutex;
    std::condition_variable stop_signal;
    // Sequence numbers sent, read by the keep-alive thread without a lock.
    std::atomic<std::uint32_t> sent_sequence{0};

    std::vector<EDGEDATA_CALLBACK> handlers;
    std::vector<EDGEDATA_CALLBACK_WITH_REPLY> reply_handlers;
    EdgeDataIdleHandler idle_handler = nullptr;

    EdgeDataMap read_map;
    EdgeDataMap write_map;
    // The store's end-of-burst callback, guarded like the event callbacks.
    EdgeDataBurstCallback burst_callback;
};

// Log lines of the library go to the hook set by edge_data_register_logger.
void edgedata_logger(int line, char const* format, ...) __attribute__((format(printf, 2, 3)));
#define EDGEDATA_LOG(...) edgedata_logger(__LINE__, __VA_ARGS__)

// Gives up after the link's time-out, or as soon as `givenUp` says so
// (asked every CONNECT_STEP while the server has not taken the connection).
EDGEDATA_IPC_FD* edgedata_ipc_unix_client_connect(std::string const& path, std::function<bool()> const& givenUp = {});
// true when the matching reply arrived within the link's time limit. A
// request left unanswered ends the link.
bool edgedata_rpc_send_request(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint8_t const* payload,
                               std::uint32_t length);
bool edgedata_rpc_send_fire_and_forget(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint8_t const* payload,
                                       std::uint32_t length);
bool edgedata_rpc_send_reply(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint32_t sequence,
                             std::uint8_t const* payload, std::uint32_t length);
void edgedata_callback_register(EDGEDATA_IPC_FD* connection, std::uint32_t type, EdgeDataHandler handler);
void edgedata_callback_with_reply_register(EDGEDATA_IPC_FD* connection, std::uint32_t type,
                                           EdgeDataReplyHandler handler);
// Before the receive thread starts.
void edgedata_idle_callback_register(EDGEDATA_IPC_FD* connection, EdgeDataIdleHandler handler);
void edgedata_thread_start_thread_recv(EDGEDATA_IPC_FD* connection);
void edgedata_thread_start_keep_alive(EDGEDATA_IPC_FD* connection);
// Stops and joins both threads and closes the socket; the caller frees the
// record.
void edgedata_ipc_disconnect(EDGEDATA_IPC_FD* connection);
bool edgedata_ipc_is_connected(EDGEDATA_IPC_FD* connection);
// From any thread, without a lock a sender may hold: asks both threads to
// end and shuts the socket down, so that a request waiting for its reply and
// a send waiting for room fail at once. The socket stays open (its number
// taken) until edgedata_ipc_disconnect.
void edgedata_ipc_interrupt(EDGEDATA_IPC_FD* connection);
bool edgedata_flatbuffers_edge_event_send(EDGEDATA_IPC_FD* connection, std::uint32_t handle, E_EDGE_DATA_TYPE type,
                                          std::uint32_t quality, T_EDGE_DATA_VALUE value, std::int64_t timestamp);

// The store's handlers of a discover reply's and an edge event's payload, as
// the receive thread hands them over. A payload is outside bytes: nothing of
// it is read before it passed the FlatBuffers verifier.
void edgedata_flatbuffers_discover_message_parse(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload,
                                                 std::uint32_t length);
std::uint32_t edgedata_flatbuffers_edge_event_receive(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload,
                                                      std::uint32_t length, std::uint8_t* reply,
                                                      std::uint32_t capacity);

void edgedata_rpc_dummy_ack(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload, std::uint32_t length);
std::uint32_t edgedata_rpc_dummy_with_reply_ack(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload,
                                                std::uint32_t length, std::uint8_t* reply, std::uint32_t capacity);
