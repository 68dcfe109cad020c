/*
 * Plays the server end of a framed protocol on a Unix socket: one thread accepts a client, reads
 * its frames, records them and answers the requests among them. Test threads send frames of their
 * own from outside and wait on a condition variable for what the server thread has recorded. The
 * shared lists and counters are guarded by mutex, writing to the socket by sendMutex, and code
 * that needs both takes sendMutex first. A pipe wakes the server thread out of poll when a flag
 * has changed. start() and stop() may alternate, while the pipe lives as long as the object.
 */
#include "ostrel/testing/EdgeDataTestServer.hpp"

#include "edgedata_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace OstrelIot::Testing {

namespace {

namespace fb = edgedata_flatbuffers;

// A header has the type at byte 0, the payload length at 4, the sequence at 8 and the flags at 12;
// the last three bytes are sent as zero. Flag value 1 marks a request that wants an answer, 2 a
// reply. Header and largest payload together make 4096 bytes.
constexpr std::size_t HEADER = 16;
constexpr std::size_t MAX_PAYLOAD = 4080;
constexpr std::size_t PAGE = 20;

// A stream may hand over fewer bytes than asked for, so this reads on until size is reached. It
// returns false on an error or when the other end has closed, even in the middle of a frame; size
// 0 succeeds without a read.
bool readAll(int fd, std::uint8_t* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        auto const count = ::read(fd, buffer + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool writeAll(int fd, std::uint8_t const* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // With MSG_NOSIGNAL a write to a closed peer returns an error; otherwise SIGPIPE would by
        // default end the test process.
        auto const count = ::send(fd, buffer + done, size - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Copied because the bytes need not be aligned for a 32-bit read. The byte order is the host's
// own, as it is in sendFrame.
std::uint32_t readU32(std::uint8_t const* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Sets just the one field that the type selects. It must run before the builder of the enclosing
// info is created, since FlatBuffers cannot build one table inside another. A type outside 1 to 6
// gives a null offset, and the callers then leave the value out.
flatbuffers::Offset<fb::EdgeDataInfo_::Anonymous0> buildValue(flatbuffers::FlatBufferBuilder& builder,
                                                              std::uint32_t type, std::uint64_t bits) {
    if (type < 1 || type > 6) return {};
    fb::EdgeDataInfo_::Anonymous0Builder value(builder);
    std::uint32_t low = static_cast<std::uint32_t>(bits);
    switch (type) {
        case 1: value.add_int32_value(static_cast<std::int32_t>(low)); break;
        case 2: value.add_uint32_value(low); break;
        case 3: value.add_int64_value(static_cast<std::int64_t>(bits)); break;
        case 4: value.add_uint64_value(bits); break;
        // The bits are copied, not converted: 0x3F800000 becomes 1.0f.
        case 5: {
            float number;
            std::memcpy(&number, &low, 4);
            value.add_float_value(number);
            break;
        }
        default: {
            double number;
            std::memcpy(&number, &bits, 8);
            value.add_double_value(number);
            break;
        }
    }
    return value.Finish();
}

std::optional<std::uint64_t> readValue(fb::EdgeDataInfo const& info) {
    auto const* value = info.value();
    if (!value) return std::nullopt;
    switch (static_cast<int>(info.type())) {
        // The cast to 32 bits comes first so that the upper half stays zero: -1 is returned as
        // 0xFFFFFFFF, without sign extension to 64 bits.
        case 1: return static_cast<std::uint32_t>(value->int32_value());
        case 2: return value->uint32_value();
        case 3: return static_cast<std::uint64_t>(value->int64_value());
        case 4: return value->uint64_value();
        case 5: {
            float number = value->float_value();
            std::uint32_t bits;
            std::memcpy(&bits, &number, 4);
            return bits;
        }
        case 6: {
            double number = value->double_value();
            std::uint64_t bits;
            std::memcpy(&bits, &number, 8);
            return bits;
        }
        // A value table with an unknown type gives 0, which keeps it apart from an absent table.
        default: return 0;
    }
}

}  // namespace

EdgeDataTestServer::EdgeDataTestServer(std::filesystem::path path) : socketPath(std::move(path)) {
    int pipeEnds[2];
    // The pipe must exist before start(), because the new thread polls its read end from the
    // beginning.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("edge-data test server: no pipe");
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
    start();
}

EdgeDataTestServer::~EdgeDataTestServer() {
    // Joins the thread first, as it uses the pipe until it ends.
    stop();
    ::close(wakeRead);
    ::close(wakeWrite);
}

void EdgeDataTestServer::listenOnPath() {
    // A socket file left at the path would make bind fail.
    std::filesystem::remove(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto const text = socketPath.string();
    // The terminating zero has to fit too: on Linux sun_path has 108 bytes, so 107 characters pass
    // and 108 throw.
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("edge-data test server: path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        ::listen(listener, 5) != 0) {
        throw std::runtime_error("edge-data test server: cannot listen on " + text + ": " + std::strerror(errno));
    }
    // Reachable by this user and group only.
    if (::chown(text.c_str(), ::getuid(), ::getgid()) != 0 || ::chmod(text.c_str(), 0660) != 0) {
        throw std::runtime_error("edge-data test server: cannot set permissions of " + text);
    }
}

void EdgeDataTestServer::start() {
    if (thread.joinable()) return;
    // Cleared before the thread exists: stop() leaves ending set, and run() would return at once.
    ending = false;
    silent = false;
    listenOnPath();
    thread = std::thread([this] { run(); });
}

void EdgeDataTestServer::stop() {
    if (!thread.joinable()) return;
    // Set before the byte is written, so that the thread sees it once the byte has woken it.
    ending = true;
    std::uint8_t const byte = 1;
    [[maybe_unused]] auto const ignored = ::write(wakeWrite, &byte, 1);
    thread.join();
    std::uint8_t drain[64];
    // The thread can end without having read the wake byte, and a byte left over would wake the
    // next thread for nothing. Reading an empty pipe would block, hence the poll without waiting
    // time before each read.
    while (true) {
        pollfd wake{wakeRead, POLLIN, 0};
        if (::poll(&wake, 1, 0) <= 0 || ::read(wakeRead, drain, sizeof drain) <= 0) break;
    }
    ::close(listener);
    listener = -1;
    std::filesystem::remove(socketPath);
}

void EdgeDataTestServer::run() {
    while (!ending) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ending) return;
        if (fds[1].revents & POLLIN) {
            std::uint8_t drain[64];
            [[maybe_unused]] auto const ignored = ::read(wakeRead, drain, sizeof drain);
            continue;
        }
        int const accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        {
            // Sequences, cursors and received frames start afresh with each client, and an earlier
            // silence ends here. The recorded writes and the connection count go on across
            // connections.
            std::lock_guard lock(mutex);
            client = accepted;
            ++connectionCount;
            sequence = 0;
            lastReply = 0;
            readCursor = 0;
            writeCursor = 0;
            received.clear();
            silent = false;
        }
        changed.notify_all();
        serve(accepted);
        {
            // With sendMutex held, no sender can still be using the descriptor while it is closed;
            // its number might otherwise already belong to another file.
            std::lock_guard send(sendMutex);
            std::lock_guard lock(mutex);
            ::close(client);
            client = -1;
        }
        changed.notify_all();
    }
}

void EdgeDataTestServer::serve(int fd) {
    std::vector<std::uint8_t> payload;
    while (!ending) {
        // While silent, arriving data does not wake the poll, so it stays unread. A hang-up is
        // reported even with no events asked for, so a client that closes still ends the link.
        pollfd fds[2] = {{fd, static_cast<short>(silent ? 0 : POLLIN), 0}, {wakeRead, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint8_t drain[64];
            [[maybe_unused]] auto const ignored = ::read(wakeRead, drain, sizeof drain);
            std::lock_guard lock(mutex);
            if (client < 0 || ending) return;  // dropped
            continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t header[HEADER];
        if (!readAll(fd, header, HEADER)) return;
        FrameRecord record{readU32(header), readU32(header + 4), readU32(header + 8), header[12]};
        // An oversized length ends the connection, since nothing in the stream would mark where
        // the next frame begins.
        if (record.length > MAX_PAYLOAD) return;
        payload.resize(record.length);
        if (!readAll(fd, payload.data(), payload.size())) return;
        {
            std::lock_guard lock(mutex);
            // Replies to the server's own requests are kept apart from what the client sends by
            // itself, so frames() and waitForFrames see only the latter. lastReply moves on even
            // during a bulk push, which relies on it.
            if (record.flags & 2) {
                lastReply = record.sequence;
                if (!bulk) replies.push_back(record);
            } else {
                received.push_back(record);
            }
        }
        changed.notify_all();
        // Called without the mutex, which handle locks itself. A frame that asks for no answer is
        // recorded above but not decoded.
        if (record.flags & 1) handle(fd, record, payload);
    }
}

void EdgeDataTestServer::handle(int, FrameRecord const& header, std::vector<std::uint8_t> const& payload) {
    std::vector<std::uint8_t> reply;
    // A held discover request builds no page, so the cursors stay where they are. A held write is
    // still decoded and recorded; only its answer is left out.
    bool const held = header.type != 0 && header.type == heldType.load();
    if (header.type == 1) {
        if (!held) reply = discoverPage();
    } else if (header.type == 2 && !payload.empty()) {
        // The payload is verified before any field is read, because the accessors follow offsets
        // found in the data. A payload that fails is not recorded, yet the request is answered.
        flatbuffers::Verifier verifier(payload.data(), payload.size());
        if (verifier.VerifyBuffer<fb::EdgeEventMessage>(nullptr)) {
            auto const* info = flatbuffers::GetRoot<fb::EdgeEventMessage>(payload.data())->info();
            if (info) {
                Write write{info->handle(),         static_cast<std::uint32_t>(info->type()),
                            info->access(),         info->quality(),
                            readValue(*info),       info->timestamp(),
                            info->name() != nullptr};
                std::lock_guard lock(mutex);
                written.push_back(write);
            }
        }
        changed.notify_all();
    }
    if (held) return;
    // The answer repeats the request's type and sequence so that the client can match them. It
    // goes out after the write was recorded: once the client has it, writes() already contains the
    // entry.
    sendFrame(header.type, header.sequence, 2, reply.data(), static_cast<std::uint32_t>(reply.size()));
}

// Continues where the last page ended and fills up with writeable points once the readable ones
// run out. With 25 readable and 10 writeable points the pages hold 20, then 5 and 10, then
// nothing; the empty payload tells that no points are left. A point with both kinds of access is
// sent twice, once per list, each time with a single access value.
std::vector<std::uint8_t> EdgeDataTestServer::discoverPage() {
    flatbuffers::FlatBufferBuilder builder(4096);
    std::vector<flatbuffers::Offset<fb::EdgeDataInfo>> infos;
    {
        std::lock_guard lock(mutex);
        auto add = [&](Point const& point, std::uint32_t access) {
            // Name and value must be finished before the info's builder is created, as neither can
            // be built inside an open table.
            auto const name = builder.CreateString(point.name);
            auto const value = buildValue(builder, point.type, point.bits);
            fb::EdgeDataInfoBuilder info(builder);
            info.add_name(name);
            info.add_handle(point.handle);
            info.add_type(static_cast<fb::EdgeDataType>(point.type));
            info.add_access(access);
            info.add_quality(point.quality);
            info.add_timestamp(point.timestamp);
            if (!value.IsNull()) info.add_value(value);
            infos.push_back(info.Finish());
        };
        while (infos.size() < PAGE && readCursor < readable.size()) add(readable[readCursor++], READABLE);
        while (infos.size() < PAGE && writeCursor < writeable.size()) add(writeable[writeCursor++], WRITEABLE);
    }
    if (infos.empty()) return {};
    builder.Finish(fb::CreateDiscoverMessage(builder, builder.CreateVector(infos)));
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

void EdgeDataTestServer::declare(Point point) { declare(std::vector<Point>{std::move(point)}); }

void EdgeDataTestServer::declare(std::vector<Point> const& points) {
    std::lock_guard lock(mutex);
    for (auto const& point : points) {
        if (point.access & READABLE) {
            readable.push_back(point);
            // Paging of this list starts over, so points already sent are sent again along with
            // the new one.
            readCursor = 0;
        }
        if (point.access & WRITEABLE) {
            writeable.push_back(point);
            writeCursor = 0;
        }
    }
}

bool EdgeDataTestServer::sendFrame(std::uint32_t type, std::uint32_t frameSequence, std::uint8_t flags,
                                   std::uint8_t const* payload, std::uint32_t length) {
    std::uint8_t frame[HEADER + MAX_PAYLOAD] = {};
    std::memcpy(frame, &type, 4);
    std::memcpy(frame + 4, &length, 4);
    std::memcpy(frame + 8, &frameSequence, 4);
    frame[12] = flags;
    // Checked before the payload is copied into the fixed buffer; nothing is sent when it is too
    // long.
    if (length > MAX_PAYLOAD) return false;
    if (length) std::memcpy(frame + HEADER, payload, length);
    // sendMutex is held for the whole write, so frames from the test and from the server thread
    // cannot mix. The mutex is held just to read the descriptor, so a write that blocks does not
    // keep others from the recorded state.
    std::lock_guard send(sendMutex);
    int fd;
    {
        std::lock_guard lock(mutex);
        fd = client;
    }
    return fd >= 0 && writeAll(fd, frame, HEADER + length);
}

std::optional<EdgeDataTestServer::FrameRecord> EdgeDataTestServer::request(std::uint32_t type,
                                                                           std::chrono::milliseconds limit) {
    std::uint32_t mine;
    {
        std::lock_guard lock(mutex);
        // Sequences are handed out under the mutex, so requests made at the same time get
        // different numbers; the first on a connection is 1.
        mine = ++sequence;
    }
    if (!sendFrame(type, mine, 1, nullptr, 0)) return std::nullopt;
    std::unique_lock lock(mutex);
    std::optional<FrameRecord> found;
    // A reply that came before the wait began is not missed, as the condition is tested first. If
    // the limit passes, found stays empty.
    changed.wait_for(lock, limit, [&] {
        for (auto const& reply : replies) {
            if (reply.sequence == mine) {
                found = reply;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool EdgeDataTestServer::pushEvent(std::uint32_t handle, std::uint32_t type, std::uint64_t bits, std::uint32_t quality,
                                   std::int64_t timestamp) {
    // The event carries neither name nor access; the client has to know the point by its handle.
    flatbuffers::FlatBufferBuilder builder(256);
    auto const value = buildValue(builder, type, bits);
    fb::EdgeDataInfoBuilder info(builder);
    info.add_handle(handle);
    info.add_type(static_cast<fb::EdgeDataType>(type));
    info.add_quality(quality);
    info.add_timestamp(timestamp);
    if (!value.IsNull()) info.add_value(value);
    auto const infoOffset = info.Finish();
    builder.Finish(fb::CreateEdgeEventMessage(builder, infoOffset));
    std::uint32_t mine;
    {
        std::lock_guard lock(mutex);
        mine = ++sequence;
    }
    if (!sendFrame(2, mine, 1, builder.GetBufferPointer(), static_cast<std::uint32_t>(builder.GetSize()))) {
        return false;
    }
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
        for (auto const& reply : replies) {
            if (reply.sequence == mine && reply.type == 2) return true;
        }
        return false;
    });
}

bool EdgeDataTestServer::pushEvents(std::vector<Event> const& events) {
    if (events.empty()) return true;
    // A window of events in flight: a client answers each event on the
    // thread that reads them, so a server that writes without reading the
    // answers would stall both ends. Frames go out in chunks, one write each.
    constexpr std::uint32_t window = 1024;
    constexpr std::size_t chunkSize = 64;
    flatbuffers::FlatBufferBuilder builder(256);
    std::vector<std::uint8_t> chunk;
    std::uint32_t last = 0;
    // From here on replies only move lastReply. A request() or pushEvent() made during the push
    // would not find its reply, so every way out clears the flag again.
    bulk = true;
    auto flush = [&] {
        bool const sent = chunk.empty() || sendRaw(chunk);
        chunk.clear();
        return sent;
    };
    for (auto const& event : events) {
        builder.Clear();
        auto const value = buildValue(builder, event.type, event.bits);
        fb::EdgeDataInfoBuilder info(builder);
        info.add_handle(event.handle);
        info.add_type(static_cast<fb::EdgeDataType>(event.type));
        info.add_quality(event.quality);
        info.add_timestamp(event.timestamp);
        if (!value.IsNull()) info.add_value(value);
        auto const infoOffset = info.Finish();
        builder.Finish(fb::CreateEdgeEventMessage(builder, infoOffset));
        {
            std::unique_lock lock(mutex);
            // Sequences count up by one, so the difference is the number of unanswered events,
            // including those still in the chunk. At sequence 1024 with no reply yet it is 1024
            // and the push waits; reply 1 makes it 1023 and lets one more through. This needs a
            // client that answers in order.
            if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return sequence - lastReply < window; })) {
                bulk = false;
                return false;
            }
            last = ++sequence;
        }
        std::uint32_t const type = 2;
        auto const length = static_cast<std::uint32_t>(builder.GetSize());
        std::uint8_t header[HEADER] = {};
        std::memcpy(header, &type, 4);
        std::memcpy(header + 4, &length, 4);
        std::memcpy(header + 8, &last, 4);
        header[12] = 1;
        chunk.insert(chunk.end(), header, header + HEADER);
        chunk.insert(chunk.end(), builder.GetBufferPointer(), builder.GetBufferPointer() + length);
        // The limit is measured by the current frame: with equal payloads of 48 bytes a chunk goes
        // out at 64 * 64 = 4096 bytes, after 64 events. Of 100 such events the remaining 36 leave
        // with the flush after the loop.
        if (chunk.size() >= chunkSize * (HEADER + length) && !flush()) {
            bulk = false;
            return false;
        }
    }
    if (!flush()) {
        bulk = false;
        return false;
    }
    std::unique_lock lock(mutex);
    // Waits for the last sequence alone, which stands for all earlier ones when replies come in
    // order.
    bool const answered = changed.wait_for(lock, std::chrono::seconds(10), [&] { return lastReply == last; });
    bulk = false;
    return answered;
}

// Adds no header and checks no length. All bytes go out under one hold of sendMutex, so a chunk of
// frames is not broken up by an answer from the server thread. False without a client.
bool EdgeDataTestServer::sendRaw(std::vector<std::uint8_t> const& bytes) {
    std::lock_guard send(sendMutex);
    int fd;
    {
        std::lock_guard lock(mutex);
        fd = client;
    }
    return fd >= 0 && writeAll(fd, bytes.data(), bytes.size());
}

// Holds one type at a time; a second call replaces the first. Requests that went unanswered
// meanwhile are not answered later, not even after answerAll.
void EdgeDataTestServer::holdReplies(std::uint32_t type) { heldType = type; }

void EdgeDataTestServer::answerAll() { heldType = 0; }

void EdgeDataTestServer::goSilent() {
    // The flag alone would not reach a thread already waiting in poll; the byte makes it go round
    // and poll again without asking for data. The next accepted client clears the flag.
    silent = true;
    std::uint8_t const byte = 1;
    [[maybe_unused]] auto const ignored = ::write(wakeWrite, &byte, 1);
}

void EdgeDataTestServer::dropClient() {
    {
        // Shuts the connection down but leaves closing to run(), whose thread may be using the
        // descriptor: its read then finds the end and serve returns. The client can therefore
        // still count as connected when this returns; waitForClientGone waits for the rest.
        std::lock_guard send(sendMutex);
        std::lock_guard lock(mutex);
        if (client < 0) return;
        ::shutdown(client, SHUT_RDWR);
    }
}

bool EdgeDataTestServer::waitForClient(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return client >= 0; });
}

bool EdgeDataTestServer::waitForClientGone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return client < 0; });
}

bool EdgeDataTestServer::waitForWrites(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Counts all writes since the server was created, so a later wait has to add those already
    // seen.
    return changed.wait_for(lock, limit, [&] { return written.size() >= count; });
}

bool EdgeDataTestServer::waitForFrames(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Counts from the current connection only, as run() clears the list for each new client.
    return changed.wait_for(lock, limit, [&] { return received.size() >= count; });
}

std::vector<EdgeDataTestServer::Write> EdgeDataTestServer::writes() const {
    std::lock_guard lock(mutex);
    return written;
}

std::vector<EdgeDataTestServer::FrameRecord> EdgeDataTestServer::frames() const {
    std::lock_guard lock(mutex);
    return received;
}

std::size_t EdgeDataTestServer::connections() const {
    std::lock_guard lock(mutex);
    // Counts accepted clients, including those already gone, and is not reset by stop() or
    // start().
    return connectionCount;
}

bool EdgeDataTestServer::clientConnected() const {
    std::lock_guard lock(mutex);
    return client >= 0;
}

}  // namespace OstrelIot::Testing
