#pragma once

// The edge-data client: one link per process to the local edge-data server,
// its data points as records the caller reads and writes, value events as
// callbacks. A C-style interface: results are 0 or a negative code.

#include <cstdint>
#include <functional>
#include <string>

enum E_EDGE_DATA_TYPE : std::uint32_t {
    E_EDGE_DATA_TYPE_NONE = 0,
    E_EDGE_DATA_TYPE_INT32 = 1,
    E_EDGE_DATA_TYPE_UINT32 = 2,
    E_EDGE_DATA_TYPE_INT64 = 3,
    E_EDGE_DATA_TYPE_UINT64 = 4,
    E_EDGE_DATA_TYPE_FLOAT = 5,
    E_EDGE_DATA_TYPE_DOUBLE = 6,
};

// The alternatives overlap from the first byte on: a 32-bit value occupies
// the first four bytes.
union T_EDGE_DATA_VALUE {
    std::int32_t int32;
    std::uint32_t uint32;
    std::int64_t int64;
    std::uint64_t uint64;
    float float32;
    double float64;
};
static_assert(sizeof(T_EDGE_DATA_VALUE) == 8);

struct T_EDGE_DATA {
    char const* name = nullptr;  // owned by the store's entry
    std::uint32_t handle = 0;
    E_EDGE_DATA_TYPE type = E_EDGE_DATA_TYPE_NONE;
    std::uint32_t quality = 0;
    T_EDGE_DATA_VALUE value{};
    std::int64_t timestamp = 0;  // nanoseconds since the epoch
};

struct T_EDGE_DATA_LIST {
    std::uint32_t* readable = nullptr;
    std::uint32_t readable_count = 0;
    // Newest first: the list grows toward the front.
    std::uint32_t* writeable = nullptr;
    std::uint32_t writeable_count = 0;
};

using EdgeDataEventCallback = std::function<void(T_EDGE_DATA*)>;
// Returns how long, in milliseconds, the receive thread may wait for more
// before it calls again although nothing arrived; negative: as long as it
// takes.
using EdgeDataBurstCallback = std::function<int()>;

constexpr std::int32_t EDGE_DATA_NO_ARRAY = -1;
constexpr std::int32_t EDGE_DATA_NOT_CONNECTED = -4;
constexpr std::int32_t EDGE_DATA_INVALID_HANDLE = -5;
// Together the two handle lists hold at most this many handles.
constexpr std::uint32_t EDGE_DATA_MAX_HANDLES = 10000;

inline constexpr char const* EDGE_DATA_DEFAULT_SOCKET_PATH = "/edgedata/edgedata";

// The socket the next connect uses; the default until changed.
void edge_data_set_socket_path(std::string const& path);
std::string edge_data_socket_path();

std::int32_t edge_data_connect();
T_EDGE_DATA_LIST const* edge_data_discover();
std::uint32_t edge_data_get_readable_handle(char const* name);
std::uint32_t edge_data_get_writeable_handle(char const* name);
// The readable entry's record, else the writeable one's.
T_EDGE_DATA* edge_data_get_data(std::uint32_t handle);
// The record of one map only. A point both readable and writeable has one
// record in each; a write sends the writeable one, so a writer must change
// that one, which edge_data_get_data does not return for such a point.
T_EDGE_DATA* edge_data_get_readable_data(std::uint32_t handle);
T_EDGE_DATA* edge_data_get_writeable_data(std::uint32_t handle);
std::int32_t edge_data_sync_read(std::uint32_t const* handles, std::uint32_t count);
std::int32_t edge_data_sync_write(std::uint32_t const* handles, std::uint32_t count);
// The value a writeable point holds as far as this client knows: the last
// one the server sent for it or this client wrote to it, whichever came
// last. 0, or EDGE_DATA_NOT_CONNECTED / EDGE_DATA_INVALID_HANDLE.
std::int32_t edge_data_latest_value(std::uint32_t handle, T_EDGE_DATA_VALUE* value);
std::int32_t edge_data_subscribe_event(std::uint32_t handle, EdgeDataEventCallback callback);
// Called on the receive thread once the events of everything read so far
// have been through their callbacks, before it waits for more: a consumer
// that collects events there hands a whole burst on at once, or several
// bursts when it asks to be called again after a while. Until the
// disconnect.
std::int32_t edge_data_subscribe_burst_end(EdgeDataBurstCallback callback);
std::int32_t edge_data_register_logger(std::function<void(char const*)> logger);
std::int32_t edge_data_disconnect();
// From any thread, without waiting for the link: ends the link now, so that
// a request waiting for its reply (on the caller's thread of a write or a
// connect) fails at once instead of at the link's time-out, and every
// connect fails at once until edge_data_resume. The owner still
// disconnects afterwards.
void edge_data_interrupt();
void edge_data_resume();
