#include "EdgeDataLink.hpp"

#include "edgedata_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <pthread.h>
#include <unistd.h>

using namespace edgedata;

namespace {

std::mutex loggerMutex;
std::function<void(char const*)> loggerHook;

constexpr std::size_t LOG_LINE_LIMIT = 198;

// The whole message within the link's time-out, not each send: a peer that
// takes a byte now and then would otherwise hold the sender (and every
// other sender, behind write_lock) for as long as it likes.
bool writeExactly(int fd, std::uint8_t const* buffer, std::size_t size) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LINK_TIMEOUT_SECONDS);
    std::size_t done = 0;
    while (done < size) {
        auto const count = ::send(fd, buffer + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            continue;
        }
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Under write_lock. A frame that did not go out whole leaves the stream
// out of step: the link ends, and the receive loop winds down.
void endLinkAfterFailedWrite(EDGEDATA_IPC_FD* connection) {
    if (!connection->connected) return;
    connection->connected = false;
    ::shutdown(connection->fd, SHUT_RDWR);
}

// Sends the collected replies. Receive thread.
void flushReplies(EDGEDATA_IPC_FD* connection) {
    if (connection->reply_batch_length == 0) return;
    std::lock_guard lock(connection->write_lock);
    if (connection->connected &&
        !writeExactly(connection->fd, connection->reply_batch, connection->reply_batch_length)) {
        EDGEDATA_LOG("edgedata_rpc_ipc_write Write Error\n");
        EDGEDATA_LOG("Error write message\n");
        endLinkAfterFailedWrite(connection);
    }
    connection->reply_batch_length = 0;
}

// Calls the idle handler, and again each time the wait it allows passes
// without anything to read. Data, an error or the peer closing end the
// wait: the read that follows tells which.
void waitWhileIdle(EDGEDATA_IPC_FD* connection) {
    if (!connection->idle_handler) return;
    for (int wait = connection->idle_handler(connection); wait >= 0; wait = connection->idle_handler(connection)) {
        pollfd ready{connection->fd, POLLIN, 0};
        int polled = 0;
        // A signal is no reason to stop handing on what was collected.
        do polled = ::poll(&ready, 1, wait);
        while (polled < 0 && errno == EINTR);
        if (polled != 0) return;
    }
}

// Takes exactly `size` bytes from what was received, reading more as
// needed; a time-out, an error or the peer closing fails.
bool readExactly(EDGEDATA_IPC_FD* connection, std::uint8_t* buffer, std::size_t size, long* got) {
    std::size_t done = 0;
    while (done < size) {
        if (connection->rx_begin == connection->rx_end) {
            // Nothing more to answer or to hand on before waiting for the
            // peer.
            flushReplies(connection);
            waitWhileIdle(connection);
            connection->rx_begin = connection->rx_end = 0;
            auto const count = ::recv(connection->fd, connection->rx_buffer, sizeof connection->rx_buffer, 0);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                *got = count < 0 ? count : static_cast<long>(done);
                return false;
            }
            connection->rx_end = static_cast<std::size_t>(count);
        }
        auto const take = std::min(size - done, connection->rx_end - connection->rx_begin);
        std::memcpy(buffer + done, connection->rx_buffer + connection->rx_begin, take);
        connection->rx_begin += take;
        done += take;
    }
    *got = static_cast<long>(done);
    return true;
}

bool readFrame(EDGEDATA_IPC_FD* connection) {
    long got = 0;
    auto* header = reinterpret_cast<std::uint8_t*>(&connection->rx_frame.header);
    if (!readExactly(connection, header, HEADER_SIZE, &got)) {
        if (!connection->stop) EDGEDATA_LOG("edgedata_ipc_read Header Read Error (retval=%ld)\n", got);
        return false;
    }
    if (connection->rx_frame.header.length > MAX_PAYLOAD) {
        EDGEDATA_LOG("edgedata_ipc_read Max Payload Size Error\n");
        return false;
    }
    if (!readExactly(connection, connection->rx_frame.payload, connection->rx_frame.header.length, &got)) {
        if (!connection->stop) EDGEDATA_LOG("edgedata_ipc_read Payload Read Error\n");
        return false;
    }
    return true;
}

// Under write_lock.
bool writeFrame(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint32_t sequence, std::uint8_t flags,
                std::uint8_t const* payload, std::uint32_t length) {
    auto& frame = connection->tx_frame;
    frame.header = FrameHeader{type, length, sequence, flags, {0, 0, 0}};
    if (length > 0) std::memcpy(frame.payload, payload, length);
    if (!writeExactly(connection->fd, reinterpret_cast<std::uint8_t const*>(&frame), HEADER_SIZE + length)) {
        EDGEDATA_LOG("edgedata_rpc_ipc_write Write Error\n");
        EDGEDATA_LOG("Error write message\n");
        endLinkAfterFailedWrite(connection);
        return false;
    }
    return true;
}

// Ends the link from the sending side: the receive loop sees its read fail
// and winds down, so a peer that stopped answering is given up.
void abandonLink(EDGEDATA_IPC_FD* connection) {
    std::lock_guard lock(connection->write_lock);
    if (connection->connected) {
        connection->connected = false;
        ::shutdown(connection->fd, SHUT_RDWR);
    }
}

// A reply as the link sends it (flags 2, the request's type and sequence),
// added to the batch.
void queueReply(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint32_t sequence, std::uint8_t const* payload,
                std::uint32_t length) {
    if (connection->reply_batch_length + HEADER_SIZE + length > sizeof connection->reply_batch) {
        flushReplies(connection);
    }
    FrameHeader const header{type, length, sequence, FLAG_REPLY, {0, 0, 0}};
    auto* out = connection->reply_batch + connection->reply_batch_length;
    std::memcpy(out, &header, HEADER_SIZE);
    if (length > 0) std::memcpy(out + HEADER_SIZE, payload, length);
    connection->reply_batch_length += HEADER_SIZE + length;
}

void dispatch(EDGEDATA_IPC_FD* connection) {
    auto const& header = connection->rx_frame.header;
    auto const* payload = connection->rx_frame.payload;
    if (header.flags & FLAG_REQUEST) {
        // Reply area of its own: tx_frame belongs to whoever sends.
        static thread_local std::uint8_t reply[MAX_PAYLOAD];
        std::uint32_t replyLength = 0;
        bool handled = false;
        for (auto const& entry : connection->reply_handlers) {
            if (entry.type != header.type) continue;
            std::memset(reply, 0, sizeof reply);
            replyLength = std::min(entry.handler(connection, payload, header.length, reply, MAX_PAYLOAD), MAX_PAYLOAD);
            handled = true;
            break;
        }
        if (!handled) {
            EDGEDATA_LOG("edgedata_callback_with_reply: Error Unknown Message Type %u (Return Empty Reply)\n",
                         header.type);
        }
        queueReply(connection, header.type, header.sequence, reply, replyLength);
    } else {
        bool handled = false;
        for (auto const& entry : connection->handlers) {
            if (entry.type != header.type) continue;
            entry.handler(connection, payload, header.length);
            handled = true;
            break;
        }
        if (!handled) EDGEDATA_LOG("edgedata_callback Error: Unknown Message Type: %u\n", header.type);
    }
    if (header.flags & FLAG_REPLY) {
        std::lock_guard lock(connection->reply_mutex);
        if (connection->waiting && header.sequence == connection->awaited_sequence) {
            connection->waiting = false;
            connection->replied = true;
            connection->reply_failed = false;
            connection->reply_signal.notify_all();
        }
    }
}

// The request waiting for its reply, if any, returns false. reply_mutex is
// never held across a wait on the peer.
void failWaitingRequest(EDGEDATA_IPC_FD* connection) {
    std::lock_guard reply(connection->reply_mutex);
    if (connection->waiting) {
        connection->waiting = false;
        connection->replied = true;
        connection->reply_failed = true;
        connection->reply_signal.notify_all();
    }
}

void receiveLoop(EDGEDATA_IPC_FD* connection) {
    pthread_setname_np(pthread_self(), "edgedata-recv");
    while (!connection->stop) {
        if (!readFrame(connection)) {
            if (!connection->stop) EDGEDATA_LOG("shutdown caused by recv error\n");
            break;
        }
        dispatch(connection);
    }
    // One step under write_lock, which a request holds while it marks
    // itself waiting: a request either finds the link ended, or is waiting
    // already and fails here. (Failing it first and ending the link after
    // let a request sent in between wait out the whole time-out for a
    // reply that no thread would read any more.) Shut down, not closed:
    // edgedata_ipc_interrupt may use the socket from another thread until
    // the owner's disconnect, which closes it.
    std::lock_guard lock(connection->write_lock);
    if (connection->connected) {
        connection->connected = false;
        ::shutdown(connection->fd, SHUT_RDWR);
    }
    failWaitingRequest(connection);
}

void keepAliveLoop(EDGEDATA_IPC_FD* connection) {
    pthread_setname_np(pthread_self(), "edgedata-alive");
    std::uint32_t remembered = 0;
    int idle = 0;
    std::unique_lock lock(connection->stop_mutex);
    while (true) {
        connection->stop_signal.wait_for(lock, std::chrono::seconds(1), [&] { return connection->stop.load(); });
        if (connection->stop) return;
        auto const current = connection->sent_sequence.load();
        if (current != remembered) {
            remembered = current;
            idle = 0;
            continue;
        }
        if (++idle >= 3) {
            lock.unlock();
            edgedata_rpc_send_request(connection, TYPE_KEEP_ALIVE, nullptr, 0);
            lock.lock();
            idle = 0;
        }
    }
}

}  // namespace

void edgedata_logger(int line, char const* format, ...) {
    std::lock_guard lock(loggerMutex);
    if (!loggerHook) return;
    char message[LOG_LINE_LIMIT + 1];
    int const prefix =
        std::snprintf(message, sizeof message, "Line:%d [%ld] ERROR: ", line, static_cast<long>(::syscall(SYS_gettid)));
    if (prefix > 0 && static_cast<std::size_t>(prefix) < sizeof message) {
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(message + prefix, sizeof message - static_cast<std::size_t>(prefix), format, arguments);
        va_end(arguments);
    }
    loggerHook(message);
}

std::int32_t edge_data_register_logger(std::function<void(char const*)> logger) {
    std::lock_guard lock(loggerMutex);
    loggerHook = std::move(logger);
    return 0;
}

namespace {

// A server that listens but no longer accepts lets its queue of waiting
// connections fill up; a blocking connect would then wait for as long as
// the server hangs, and nothing could end it. The connect is made without
// blocking instead, asked again in short steps until the link's time-out,
// and given up between two steps as soon as the caller says so.
bool connectWithin(int fd, sockaddr_un const& address, std::function<bool()> const& givenUp) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LINK_TIMEOUT_SECONDS);
    auto const* target = reinterpret_cast<sockaddr const*>(&address);
    while (true) {
        if (::connect(fd, target, sizeof address) == 0) return true;
        if (errno == EINTR) continue;
        // A Unix socket answers a full queue with EAGAIN, and may take its
        // time over a connect it has begun.
        if (errno != EAGAIN && errno != EINPROGRESS) return false;
        if (errno == EINPROGRESS) {
            while (true) {
                if ((givenUp && givenUp()) || std::chrono::steady_clock::now() >= deadline) return false;
                pollfd ready{fd, POLLOUT, 0};
                int const polled = ::poll(&ready, 1, static_cast<int>(CONNECT_STEP.count()));
                if (polled < 0 && errno != EINTR) return false;
                if (polled <= 0) continue;
                int error = 0;
                socklen_t size = sizeof error;
                return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
            }
        }
        if ((givenUp && givenUp()) || std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, static_cast<int>(CONNECT_STEP.count()));
    }
}

}  // namespace

EDGEDATA_IPC_FD* edgedata_ipc_unix_client_connect(std::string const& path, std::function<bool()> const& givenUp) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        EDGEDATA_LOG("Error connect unix socket\n");
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        EDGEDATA_LOG("Error create unix socket\n");
        return nullptr;
    }
    // Blocking again once connected: the receive thread waits in recv with
    // the socket's time-out, and a send waits by itself (writeExactly).
    if (!connectWithin(fd, address, givenUp) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(fd);
        EDGEDATA_LOG("Error connect unix socket\n");
        return nullptr;
    }
    timeval timeout{LINK_TIMEOUT_SECONDS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    auto* connection = new EDGEDATA_IPC_FD;
    connection->fd = fd;
    connection->socket_path = path;
    connection->connected = true;
    return connection;
}

bool edgedata_rpc_send_fire_and_forget(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint8_t const* payload,
                                       std::uint32_t length) {
    std::lock_guard lock(connection->write_lock);
    if (!connection->connected) return false;
    if (length > MAX_PAYLOAD) {
        EDGEDATA_LOG("edgedata_rpc_send Payload too large (%u > %u)\n", length, MAX_PAYLOAD);
        return false;
    }
    auto const sequence = ++connection->sequence;
    connection->sent_sequence = sequence;
    return writeFrame(connection, type, sequence, 0, payload, length);
}

bool edgedata_rpc_send_reply(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint32_t sequence,
                             std::uint8_t const* payload, std::uint32_t length) {
    std::lock_guard lock(connection->write_lock);
    if (!connection->connected) return false;
    if (length > MAX_PAYLOAD) {
        EDGEDATA_LOG("edgedata_rpc_send Payload too large (%u > %u)\n", length, MAX_PAYLOAD);
        return false;
    }
    return writeFrame(connection, type, sequence, FLAG_REPLY, payload, length);
}

bool edgedata_rpc_send_request(EDGEDATA_IPC_FD* connection, std::uint32_t type, std::uint8_t const* payload,
                               std::uint32_t length) {
    std::lock_guard request(connection->request_lock);
    {
        std::lock_guard lock(connection->write_lock);
        if (!connection->connected) return false;
        if (length > MAX_PAYLOAD) {
            EDGEDATA_LOG("edgedata_rpc_send Payload too large (%u > %u)\n", length, MAX_PAYLOAD);
            return false;
        }
        auto const sequence = ++connection->sequence;
        connection->sent_sequence = sequence;
        {
            std::lock_guard reply(connection->reply_mutex);
            connection->awaited_sequence = sequence;
            connection->waiting = true;
            connection->replied = false;
        }
        if (!writeFrame(connection, type, sequence, FLAG_REQUEST, payload, length)) {
            std::lock_guard reply(connection->reply_mutex);
            connection->waiting = false;
            return false;
        }
    }
    std::unique_lock reply(connection->reply_mutex);
    bool const answered = connection->reply_signal.wait_for(reply, std::chrono::seconds(LINK_TIMEOUT_SECONDS),
                                                            [&] { return connection->replied; });
    if (!answered) {
        connection->waiting = false;
        reply.unlock();
        EDGEDATA_LOG("edgedata_rpc_send_request No reply within %d s\n", LINK_TIMEOUT_SECONDS);
        abandonLink(connection);
        return false;
    }
    return !connection->reply_failed;
}

void edgedata_callback_register(EDGEDATA_IPC_FD* connection, std::uint32_t type, EdgeDataHandler handler) {
    connection->handlers.push_back({type, handler});
}

void edgedata_callback_with_reply_register(EDGEDATA_IPC_FD* connection, std::uint32_t type,
                                           EdgeDataReplyHandler handler) {
    connection->reply_handlers.push_back({type, handler});
}

void edgedata_idle_callback_register(EDGEDATA_IPC_FD* connection, EdgeDataIdleHandler handler) {
    connection->idle_handler = handler;
}

void edgedata_thread_start_thread_recv(EDGEDATA_IPC_FD* connection) {
    connection->recv_thread = std::thread(receiveLoop, connection);
}

void edgedata_thread_start_keep_alive(EDGEDATA_IPC_FD* connection) {
    connection->keep_alive_thread = std::thread(keepAliveLoop, connection);
}

void edgedata_ipc_disconnect(EDGEDATA_IPC_FD* connection) {
    if (!connection) return;
    {
        std::lock_guard lock(connection->stop_mutex);
        connection->stop = true;
    }
    connection->stop_signal.notify_all();
    // Wakes the receive thread now instead of at its next time-out.
    {
        std::lock_guard lock(connection->write_lock);
        if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    }
    if (connection->recv_thread.joinable()) connection->recv_thread.join();
    if (connection->keep_alive_thread.joinable()) connection->keep_alive_thread.join();
    std::lock_guard lock(connection->write_lock);
    connection->connected = false;
    if (connection->fd >= 0) {
        ::close(connection->fd);
        connection->fd = -1;
    }
}

void edgedata_ipc_interrupt(EDGEDATA_IPC_FD* connection) {
    if (!connection) return;
    {
        std::lock_guard lock(connection->stop_mutex);
        connection->stop = true;
    }
    connection->stop_signal.notify_all();
    // No write_lock: a sender waiting for room holds it. The socket is not
    // closed before the owner's disconnect, so its number is still ours.
    if (connection->fd >= 0) ::shutdown(connection->fd, SHUT_RDWR);
    // The request waiting for its reply fails now, not once the receive
    // thread has seen the socket end (it may be busy handing on values).
    failWaitingRequest(connection);
}

bool edgedata_ipc_is_connected(EDGEDATA_IPC_FD* connection) { return connection && connection->connected.load(); }

void edgedata_rpc_dummy_ack(EDGEDATA_IPC_FD*, std::uint8_t const*, std::uint32_t) {}

std::uint32_t edgedata_rpc_dummy_with_reply_ack(EDGEDATA_IPC_FD*, std::uint8_t const*, std::uint32_t, std::uint8_t*,
                                                std::uint32_t) {
    return 0;
}

bool edgedata_flatbuffers_edge_event_send(EDGEDATA_IPC_FD* connection, std::uint32_t handle, E_EDGE_DATA_TYPE type,
                                          std::uint32_t quality, T_EDGE_DATA_VALUE value, std::int64_t timestamp) {
    namespace fb = edgedata_flatbuffers;
    // Per thread rather than per call: a write allocates nothing once warm.
    static thread_local flatbuffers::FlatBufferBuilder builder(4096);
    builder.Clear();
    flatbuffers::Offset<fb::EdgeDataInfo_::Anonymous0> valueTable;
    if (type >= E_EDGE_DATA_TYPE_INT32 && type <= E_EDGE_DATA_TYPE_DOUBLE) {
        fb::EdgeDataInfo_::Anonymous0Builder valueBuilder(builder);
        switch (type) {
            case E_EDGE_DATA_TYPE_INT32: valueBuilder.add_int32_value(value.int32); break;
            case E_EDGE_DATA_TYPE_UINT32: valueBuilder.add_uint32_value(value.uint32); break;
            case E_EDGE_DATA_TYPE_INT64: valueBuilder.add_int64_value(value.int64); break;
            case E_EDGE_DATA_TYPE_UINT64: valueBuilder.add_uint64_value(value.uint64); break;
            case E_EDGE_DATA_TYPE_FLOAT: valueBuilder.add_float_value(value.float32); break;
            default: valueBuilder.add_double_value(value.float64); break;
        }
        valueTable = valueBuilder.Finish();
    }
    fb::EdgeDataInfoBuilder info(builder);
    info.add_handle(handle);
    info.add_type(static_cast<fb::EdgeDataType>(type));
    info.add_access(1);
    info.add_quality(quality);
    info.add_timestamp(timestamp);
    if (!valueTable.IsNull()) info.add_value(valueTable);
    auto const infoOffset = info.Finish();
    builder.Finish(fb::CreateEdgeEventMessage(builder, infoOffset));
    return edgedata_rpc_send_request(connection, TYPE_EDGE_EVENT, builder.GetBufferPointer(),
                                     static_cast<std::uint32_t>(builder.GetSize()));
}
