// The data-point store of the edge-data client and its public functions.
// One connection per process.
#include "EdgeData.hpp"
#include "EdgeDataLink.hpp"

#include "edgedata_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

using namespace edgedata;
namespace fb = edgedata_flatbuffers;

namespace {

// Names count as equal when their first 100 characters match. Two names of 120 characters that
// differ only in the last one are the same name to findByName.
constexpr std::size_t NAME_COMPARE_LIMIT = 100;
// Bounds for one message: how deep its tables may nest and how many it may hold. A message past
// either bound fails verification and is dropped whole.
constexpr flatbuffers::uoffset_t VERIFY_DEPTH = 64;
constexpr flatbuffers::uoffset_t VERIFY_TABLES = 1000000;

// Guards the maps, the records and the handle lists.
std::mutex edge_data_access_mutex;
// Serialises connect, disconnect and writes; taken before the other one.
std::mutex edge_app_access_mutex;
// Held while an event callback runs and while one is replaced, so that a
// subscription never swaps the function out from under the receive thread.
// Taken after edge_data_access_mutex, or alone.
std::mutex callback_mutex;

// The one link, null while there is none. It changes only with both edge_app_access_mutex and
// edge_data_access_mutex held, so holding either one is enough to read it.
EDGEDATA_IPC_FD* edge_data_fd = nullptr;
// Set by edge_data_interrupt until edge_data_resume, under
// edge_data_access_mutex: a connect meanwhile gives up instead of waiting
// for its discover replies, also one that began before the interrupt.
bool edge_data_interrupted = false;
// Readable handles from slot 0 upward, writeable ones from slot 9999 down.
std::uint32_t edge_data_handle_list[EDGE_DATA_MAX_HANDLES + 1];
T_EDGE_DATA_LIST edge_data_list;
// Guarded by edge_app_access_mutex, which a connect holds from start to end.
std::string socketPath = EDGE_DATA_DEFAULT_SOCKET_PATH;

// Under edge_data_access_mutex.
void resetLists() {
    // Empties both lists in place. The pointer edge_data_discover returned earlier stays the same
    // and now shows counts of 0.
    std::memset(edge_data_handle_list, 0, sizeof edge_data_handle_list);
    edge_data_list.readable = &edge_data_handle_list[0];
    edge_data_list.readable_count = 0;
    // One slot past the last one used: the first writeable handle steps back from here to slot
    // 9999.
    edge_data_list.writeable = &edge_data_handle_list[EDGE_DATA_MAX_HANDLES];
    edge_data_list.writeable_count = 0;
}

// Type and value of a schema value into a record.
void convertTypeFromFB(fb::EdgeDataInfo const& info, T_EDGE_DATA& record) {
    auto const type = static_cast<std::uint32_t>(info.type());
    // A type number outside 1 to 6 must not get into the record, because the switch below treats
    // whatever it does not list as a double. A 7, for example, becomes NONE with the value 0.
    if (type < E_EDGE_DATA_TYPE_INT32 || type > E_EDGE_DATA_TYPE_DOUBLE) {
        record.type = E_EDGE_DATA_TYPE_NONE;
        record.value.uint64 = 0;
        EDGEDATA_LOG("convertTypeFromFB Unkonwn Datatype\n");
        return;
    }
    auto const* value = info.value();
    if (!value) {
        record.type = E_EDGE_DATA_TYPE_NONE;
        EDGEDATA_LOG("convertTypeFromFB Value missing\n");
        return;
    }
    record.type = static_cast<E_EDGE_DATA_TYPE>(type);
    T_EDGE_DATA_VALUE converted{};
    switch (record.type) {
        case E_EDGE_DATA_TYPE_INT32: converted.int32 = value->int32_value(); break;
        case E_EDGE_DATA_TYPE_UINT32: converted.uint32 = value->uint32_value(); break;
        case E_EDGE_DATA_TYPE_INT64: converted.int64 = value->int64_value(); break;
        case E_EDGE_DATA_TYPE_UINT64: converted.uint64 = value->uint64_value(); break;
        case E_EDGE_DATA_TYPE_FLOAT: converted.float32 = value->float_value(); break;
        // Only DOUBLE is left here, since the range check let through nothing but 1 to 6.
        default: converted.float64 = value->double_value(); break;
    }
    record.value = converted;
}

// Each entry holds its point twice. The external record is the one callers get a pointer to; the
// internal one takes the server's events. edge_data_sync_read copies internal to external and
// edge_data_sync_write copies external to internal, so an event never changes a record while a
// caller works on it.
EDGEDATA_VALUES& addEntry(EdgeDataMap& map, T_EDGE_DATA const& record, std::string const& name) {
    auto& entry = map[record.handle];
    entry.name = name;
    entry.external = record;
    // Must follow the assignment of entry.name: both records point at the characters the entry
    // itself owns, not at the caller's string, which is gone after the discover.
    entry.external.name = entry.name.c_str();
    entry.internal = entry.external;
    return entry;
}

// Under edge_data_access_mutex, on the receive thread.
void edgedata_data_update_discover_info(EDGEDATA_IPC_FD* connection, fb::EdgeDataInfo const& info) {
    auto const access = info.access();
    auto const handle = info.handle();
    // The two lowest access bits decide: 1 is readable, 2 writeable, 3 both. A point with both
    // gets an entry in each map under the same handle; one with neither is not stored.
    bool const readable = access & 1u;
    bool const writeable = access & 2u;
    // A repeated point keeps its entry, with the record callers may point to and its callback, and
    // takes no second slot in the handle list. It also leaves the entry count alone, which is what
    // ends the paging in edge_data_connect.
    if (readable && connection->read_map.count(handle)) {
        EDGEDATA_LOG("Entry already exists in discover read list\n");
        return;
    }
    if (!readable && connection->write_map.count(handle)) {
        EDGEDATA_LOG("Entry already exists in discover write list\n");
        return;
    }
    auto const used = edge_data_list.readable_count + edge_data_list.writeable_count;
    std::uint32_t const needed = (readable ? 1u : 0u) + (writeable ? 1u : 0u);
    // The lists grow toward each other in one array, and this check keeps them from overlapping.
    // With 9,999 slots used, a point that is both readable and writeable needs two and is refused,
    // while a later one that is only readable still gets the last slot.
    if (used + needed > EDGE_DATA_MAX_HANDLES) {
        EDGEDATA_LOG("Too many discover objects!\n");
        return;
    }
    std::string const name = info.name() ? info.name()->str() : std::string();
    T_EDGE_DATA record;
    record.handle = handle;
    convertTypeFromFB(info, record);
    record.quality = info.quality();
    record.timestamp = info.timestamp();
    if (readable) {
        addEntry(connection->read_map, record, name);
        edge_data_handle_list[edge_data_list.readable_count++] = handle;
    }
    if (writeable) {
        addEntry(connection->write_map, record, name);
        ++edge_data_list.writeable_count;
        // Handles 21 and then 22 end up in slots 9999 and 9998, and the list starts at 9998, so it
        // reads 22, 21.
        edge_data_list.writeable = &edge_data_handle_list[EDGE_DATA_MAX_HANDLES - edge_data_list.writeable_count];
        *edge_data_list.writeable = handle;
    }
}

// Checks all offsets against the payload's length before a field is read. The message returned
// lies inside the payload and is valid only as long as that is; null means it must be dropped.
template <class Message>
Message const* verified(std::uint8_t const* payload, std::uint32_t length) {
    flatbuffers::Verifier verifier(payload, length, VERIFY_DEPTH, VERIFY_TABLES);
    if (!verifier.VerifyBuffer<Message>(nullptr)) {
        EDGEDATA_LOG("Error flatbuffer\n");
        return nullptr;
    }
    return flatbuffers::GetRoot<Message>(payload);
}

}  // namespace

// Stores one page of points. The lock is held for the whole page, so entryCount and the lookups
// see either none of it or all of it.
void edgedata_flatbuffers_discover_message_parse(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload,
                                                 std::uint32_t length) {
    if (length == 0) return;
    auto const* message = verified<fb::DiscoverMessage>(payload, length);
    if (!message) return;
    if (!message->infos()) {
        EDGEDATA_LOG("edgedata_flatbuffers_discover_message_parse parse error 2\n");
        return;
    }
    std::lock_guard lock(edge_data_access_mutex);
    for (auto const* info : *message->infos()) {
        if (info) edgedata_data_update_discover_info(connection, *info);
    }
}

namespace {

// Under edge_data_access_mutex. The value is read with the event's own
// data type; a change of the type from the one known so far is said once,
// when it happens (`say`: for one of the entries of a point only).
void applyEvent(EDGEDATA_VALUES& entry, fb::EdgeDataInfo const& info, bool say) {
    auto& internal = entry.internal;
    auto const before = internal.type;
    convertTypeFromFB(info, internal);
    if (say && internal.type != before) {
        EDGEDATA_LOG("Data point %.200s changed its data type from %u to %u\n", entry.name.c_str(),
                     static_cast<unsigned>(before), static_cast<unsigned>(internal.type));
    }
    internal.quality = info.quality();
    internal.timestamp = info.timestamp();
}

// One lock for both maps: this runs for every value of a stream.
void edgedata_data_event_message_info(EDGEDATA_IPC_FD* connection, fb::EdgeDataInfo const& info) {
    T_EDGE_DATA copy;
    EdgeDataEventCallback* callback = nullptr;
    {
        std::lock_guard lock(edge_data_access_mutex);
        auto const handle = info.handle();
        if (auto const found = connection->read_map.find(handle); found != connection->read_map.end()) {
            applyEvent(found->second, info, true);
            // The callback gets a copy, because it runs after the lock is released and the next
            // write or event may change the record by then. An event for an unknown handle finds
            // no entry and ends without a callback.
            copy = found->second.internal;
            if (found->second.callback) callback = &found->second.callback;
        }
        if (auto const found = connection->write_map.find(handle); found != connection->write_map.end()) {
            applyEvent(found->second, info, !connection->read_map.contains(handle));
        }
    }
    // Entries live until the disconnect, which joins this thread first.
    if (callback) {
        // The callback runs with this mutex held, so it must not call the functions here that
        // lock. A subscription inside it would wait for itself, and taking edge_data_access_mutex
        // reverses the order the subscribe functions use, which can deadlock with one on another
        // thread.
        std::lock_guard lock(callback_mutex);
        (*callback)(&copy);
    }
}

}  // namespace

std::uint32_t edgedata_flatbuffers_edge_event_receive(EDGEDATA_IPC_FD* connection, std::uint8_t const* payload,
                                                      std::uint32_t length, std::uint8_t*, std::uint32_t) {
    if (length == 0) return 0;
    auto const* message = verified<fb::EdgeEventMessage>(payload, length);
    if (message && message->info()) edgedata_data_event_message_info(connection, *message->info());
    return 0;
}

namespace {

int edgedata_burst_end(EDGEDATA_IPC_FD* connection) {
    std::lock_guard lock(callback_mutex);
    // Without a burst callback nothing is waiting to be handed over, so -1 lets the receive thread
    // wait as long as it takes.
    return connection->burst_callback ? connection->burst_callback() : -1;
}

std::size_t entryCount() {
    std::lock_guard lock(edge_data_access_mutex);
    return edge_data_fd ? edge_data_fd->read_map.size() + edge_data_fd->write_map.size() : 0;
}

// The lowest handle of that name: the maps keep no order.
std::uint32_t findByName(EdgeDataMap const& map, char const* name) {
    bool found = false;
    std::uint32_t lowest = 0;
    for (auto const& [handle, entry] : map) {
        if ((!found || handle < lowest) && std::strncmp(entry.name.c_str(), name, NAME_COMPARE_LIMIT) == 0) {
            found = true;
            lowest = handle;
        }
    }
    return lowest;
}

// Tears the connection down; under edge_app_access_mutex. true when there
// was one.
bool disconnectLocked() {
    EDGEDATA_IPC_FD* connection = nullptr;
    {
        // Out of edge_data_interrupt's reach before its socket closes.
        std::lock_guard lock(edge_data_access_mutex);
        connection = std::exchange(edge_data_fd, nullptr);
    }
    if (connection) {
        // Runs without edge_data_access_mutex, because it waits for the receive thread to end, and
        // that thread may itself be waiting for this mutex to store an event. The delete comes
        // after it for the same reason: until then the thread uses the entries. Afterwards every
        // record pointer handed out is invalid.
        edgedata_ipc_disconnect(connection);
        delete connection;
    }
    std::lock_guard lock(edge_data_access_mutex);
    resetLists();
    return connection != nullptr;
}

}  // namespace

void edge_data_set_socket_path(std::string const& path) {
    // Waits for a running connect, disconnect or write, so a connect under way keeps the path it
    // began with.
    std::lock_guard lock(edge_app_access_mutex);
    socketPath = path;
}

std::string edge_data_socket_path() {
    std::lock_guard lock(edge_app_access_mutex);
    return socketPath;
}

std::int32_t edge_data_connect() {
    bool hadConnection = false;
    {
        std::lock_guard lock(edge_data_access_mutex);
        hadConnection = edge_data_fd != nullptr;
    }
    // Must come before the lock below: edge_data_disconnect takes the same mutex, which cannot be
    // locked twice by one thread.
    if (hadConnection) edge_data_disconnect();

    std::unique_lock app(edge_app_access_mutex);
    {
        std::lock_guard lock(edge_data_access_mutex);
        if (edge_data_interrupted) return EDGE_DATA_NOT_CONNECTED;
    }
    // The new link is not in edge_data_fd yet, so edge_data_interrupt cannot reach it. The
    // function passed here lets the connect see the interrupt instead.
    auto* connection = edgedata_ipc_unix_client_connect(socketPath, [] {
        std::lock_guard lock(edge_data_access_mutex);
        return edge_data_interrupted;
    });
    if (!connection) {
        EDGEDATA_LOG("edge_data_connect cant connect\n");
        disconnectLocked();
        return EDGE_DATA_NOT_CONNECTED;
    }
    {
        std::lock_guard lock(edge_data_access_mutex);
        resetLists();
        edge_data_fd = connection;
        // Interrupted before the link was there to end: it ends now, and
        // the discover below fails at once.
        if (edge_data_interrupted) edgedata_ipc_interrupt(connection);
    }
    // All handlers are registered before the receive thread starts, so the first message it reads
    // already finds its own.
    edgedata_callback_register(connection, TYPE_DISCOVER, edgedata_flatbuffers_discover_message_parse);
    edgedata_callback_with_reply_register(connection, TYPE_EDGE_EVENT, edgedata_flatbuffers_edge_event_receive);
    edgedata_callback_register(connection, TYPE_EDGE_EVENT, edgedata_rpc_dummy_ack);
    edgedata_callback_register(connection, TYPE_KEEP_ALIVE, edgedata_rpc_dummy_ack);
    edgedata_callback_with_reply_register(connection, TYPE_KEEP_ALIVE, edgedata_rpc_dummy_with_reply_ack);
    edgedata_idle_callback_register(connection, edgedata_burst_end);
    edgedata_thread_start_thread_recv(connection);
    edgedata_thread_start_keep_alive(connection);

    // The server pages its data points: ask until a page adds nothing.
    auto known = entryCount();
    // If the first page brings 200 entries, the count goes from 0 to 200 and another page is asked
    // for; when that one leaves it at 200, the connect is complete. This relies on a page being
    // stored by the time its request returns. The handle limit bounds the count, so the loop ends.
    while (true) {
        if (!edgedata_rpc_send_request(connection, TYPE_DISCOVER, nullptr, 0)) {
            EDGEDATA_LOG("SEND INITIAL DISCOVER REQUEST failed\n");
            // edge_app_access_mutex is held here, so the public edge_data_disconnect would
            // deadlock.
            disconnectLocked();
            return EDGE_DATA_NOT_CONNECTED;
        }
        auto const now = entryCount();
        if (now == known) return 0;
        known = now;
    }
}

// Null without a link. The list is the store's own, not a copy: a disconnect empties it, so a
// caller that needs the handles longer must copy them.
T_EDGE_DATA_LIST const* edge_data_discover() {
    std::lock_guard lock(edge_data_access_mutex);
    return edge_data_fd ? &edge_data_list : nullptr;
}

std::uint32_t edge_data_get_readable_handle(char const* name) {
    // No link, no name and an unknown name all give 0.
    std::lock_guard lock(edge_data_access_mutex);
    return edge_data_fd && name ? findByName(edge_data_fd->read_map, name) : 0;
}

std::uint32_t edge_data_get_writeable_handle(char const* name) {
    std::lock_guard lock(edge_data_access_mutex);
    return edge_data_fd && name ? findByName(edge_data_fd->write_map, name) : 0;
}

T_EDGE_DATA* edge_data_get_data(std::uint32_t handle) {
    std::lock_guard lock(edge_data_access_mutex);
    if (!edge_data_fd) return nullptr;
    if (auto found = edge_data_fd->read_map.find(handle); found != edge_data_fd->read_map.end()) {
        return &found->second.external;
    }
    if (auto found = edge_data_fd->write_map.find(handle); found != edge_data_fd->write_map.end()) {
        return &found->second.external;
    }
    return nullptr;
}

T_EDGE_DATA* edge_data_get_readable_data(std::uint32_t handle) {
    std::lock_guard lock(edge_data_access_mutex);
    if (!edge_data_fd) return nullptr;
    auto const found = edge_data_fd->read_map.find(handle);
    return found != edge_data_fd->read_map.end() ? &found->second.external : nullptr;
}

// To write, a caller changes this record and then passes its handle to edge_data_sync_write. The
// pointer is valid until the disconnect.
T_EDGE_DATA* edge_data_get_writeable_data(std::uint32_t handle) {
    std::lock_guard lock(edge_data_access_mutex);
    if (!edge_data_fd) return nullptr;
    auto const found = edge_data_fd->write_map.find(handle);
    return found != edge_data_fd->write_map.end() ? &found->second.external : nullptr;
}

// Asks the server nothing: it copies the latest values its events brought into the callers'
// records. Only readable points count. It stops at the first unknown handle, and the records
// before that one are already updated.
std::int32_t edge_data_sync_read(std::uint32_t const* handles, std::uint32_t count) {
    std::lock_guard lock(edge_data_access_mutex);
    if (!handles) return EDGE_DATA_NO_ARRAY;
    if (!edge_data_fd || !edgedata_ipc_is_connected(edge_data_fd)) return EDGE_DATA_NOT_CONNECTED;
    auto& map = edge_data_fd->read_map;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto const found = map.find(handles[i]);
        if (found == map.end()) {
            EDGEDATA_LOG("edge_data_sync_read Invalid Handle\n");
            return EDGE_DATA_INVALID_HANDLE;
        }
        auto& entry = found->second;
        // The type with its value: a value read with the type discovered
        // before showed a DOUBLE 1.1 as the INT32 -1717986918.
        entry.external.type = entry.internal.type;
        entry.external.value = entry.internal.value;
        entry.external.quality = entry.internal.quality;
        entry.external.timestamp = entry.internal.timestamp;
    }
    return 0;
}

std::int32_t edge_data_sync_write(std::uint32_t const* handles, std::uint32_t count) {
    std::int64_t now = 0;
    {
        auto const since = std::chrono::system_clock::now().time_since_epoch();
        // Taken once per call, so all records sent without a timestamp of their own carry the same
        // time.
        now = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    }
    std::lock_guard app(edge_app_access_mutex);
    if (!handles) return EDGE_DATA_NO_ARRAY;
    EDGEDATA_IPC_FD* connection = nullptr;
    {
        std::lock_guard lock(edge_data_access_mutex);
        // The pointer stays valid after this lock is released, because a disconnect needs
        // edge_app_access_mutex, which is held until the last record is sent.
        connection = edge_data_fd;
    }
    if (!connection || !edgedata_ipc_is_connected(connection)) return EDGE_DATA_NOT_CONNECTED;
    for (std::uint32_t i = 0; i < count; ++i) {
        T_EDGE_DATA record;
        {
            std::lock_guard lock(edge_data_access_mutex);
            auto const found = connection->write_map.find(handles[i]);
            if (found == connection->write_map.end()) {
                EDGEDATA_LOG("edge_data_sync_write Invalid Handle\n");
                return EDGE_DATA_INVALID_HANDLE;
            }
            // Stored before the send, so that an event arriving meanwhile replaces the written
            // value and not the other way round. The send works on a copy without this lock, which
            // the receive thread needs to store events.
            found->second.internal = found->second.external;
            record = found->second.external;
        }
        // A write the server never answered did not happen as far as the
        // caller can know: it fails, and the link is gone.
        if (!edgedata_flatbuffers_edge_event_send(connection, record.handle, record.type, record.quality, record.value,
                                                  record.timestamp != 0 ? record.timestamp : now)) {
            // Writing stops here: when the second of three handles fails, the first has been sent
            // and the third is not tried.
            return EDGE_DATA_NOT_CONNECTED;
        }
    }
    return 0;
}

std::int32_t edge_data_latest_value(std::uint32_t handle, T_EDGE_DATA_VALUE* value) {
    std::lock_guard lock(edge_data_access_mutex);
    if (!edge_data_fd) return EDGE_DATA_NOT_CONNECTED;
    // Looks at the internal record, since the external one may hold a value the caller has set but
    // not yet written.
    auto const found = edge_data_fd->write_map.find(handle);
    if (found == edge_data_fd->write_map.end() || !value) return EDGE_DATA_INVALID_HANDLE;
    // Events and writes both land in the internal record.
    *value = found->second.internal.value;
    return 0;
}

std::int32_t edge_data_subscribe_event(std::uint32_t handle, EdgeDataEventCallback callback) {
    std::lock_guard lock(edge_data_access_mutex);
    if (!edge_data_fd) return EDGE_DATA_NOT_CONNECTED;
    auto const found = edge_data_fd->read_map.find(handle);
    if (found == edge_data_fd->read_map.end()) {
        EDGEDATA_LOG("edge_data_subscribe_event Invalid Handle\n");
        return EDGE_DATA_INVALID_HANDLE;
    }
    // Waits for a callback that is running. Once this returns, the replaced function no longer
    // runs, and what it refers to may go.
    std::lock_guard swap(callback_mutex);
    found->second.callback = std::move(callback);
    return 0;
}

std::int32_t edge_data_subscribe_burst_end(EdgeDataBurstCallback callback) {
    std::lock_guard lock(edge_data_access_mutex);
    if (!edge_data_fd) return EDGE_DATA_NOT_CONNECTED;
    std::lock_guard swap(callback_mutex);
    edge_data_fd->burst_callback = std::move(callback);
    return 0;
}

void edge_data_interrupt() {
    // Takes this mutex alone: a connect or write holds edge_app_access_mutex for as long as it
    // waits for the server, and that wait is what the interrupt has to end.
    std::lock_guard lock(edge_data_access_mutex);
    edge_data_interrupted = true;
    edgedata_ipc_interrupt(edge_data_fd);
}

void edge_data_resume() {
    std::lock_guard lock(edge_data_access_mutex);
    // Only lets later connects through; a link that was interrupted stays ended.
    edge_data_interrupted = false;
}

std::int32_t edge_data_disconnect() {
    bool closed = false;
    {
        // Released before the pause below, so that other callers do not wait the second out.
        std::lock_guard app(edge_app_access_mutex);
        closed = disconnectLocked();
    }
    // Gives the server time to drop its end before the next connect; there
    // is nothing to wait for when no link was open.
    if (closed) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
}
