#pragma once

#include "detail/Beast.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace OstrelIot::Web::detail {

// Where the bytes a websocket client sends stand in its frames: between
// two whole messages, or inside one. Idle websockets wait between messages
// for as long as they like; a client that stops inside a frame (or between
// the frames of one message) holds the server's slot and buffers, and is to
// end like a body that stops coming. Knowing costs a few comparisons per
// read, not per byte: payloads are skipped by their length.
class FrameProgress {
public:
    void add(unsigned char const* bytes, std::size_t size) {
        while (size > 0) {
            if (payloadLeft > 0) {
                auto const skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft, size));
                payloadLeft -= skipped;
                bytes += skipped;
                size -= skipped;
                continue;
            }
            header[headerHave++] = *bytes++;
            --size;
            if (headerHave == 2) {
                auto const length = header[1] & 0x7F;
                headerNeed = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & 0x80) ? 4 : 0);
            }
            if (headerHave == headerNeed) frameHeaderDone();
        }
    }
    bool insideMessage() const { return headerHave > 0 || payloadLeft > 0 || messageOpen; }

private:
    void frameHeaderDone() {
        std::uint64_t length = header[1] & 0x7F;
        if (length >= 126) {
            std::size_t const bytes = length == 126 ? 2 : 8;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header[2 + i];
        }
        // Control frames (opcode 8 and up) may come between the frames of
        // a message and leave it open.
        if ((header[0] & 0x0F) < 8) messageOpen = (header[0] & 0x80) == 0;
        payloadLeft = length;
        headerHave = 0;
        headerNeed = 2;
    }

    std::array<unsigned char, 14> header{};
    std::size_t headerHave = 0;
    std::size_t headerNeed = 2;
    std::uint64_t payloadLeft = 0;
    bool messageOpen = false;
};

// Told by the layer below a websocket when a read starts inside a message
// (and must end within the idle time) and when it has completed.
class ReadWatch {
public:
    virtual void readStartsInsideMessage() = 0;
    virtual void readDone() = 0;

protected:
    ~ReadWatch() = default;
};

// The layer under a websocket that lets several messages leave in one write.
// While its session holds it (more messages wait behind the one being
// written), a frame is copied into one buffer and reported written at once;
// the first write that is not held sends the buffer and itself together.
// A feed of many small messages then costs one system call and one segment
// per batch instead of one per message, on this side and on the peer's.
// Beast writes one frame at a time, and the write that sends the buffer
// completes only once it is sent, so frames never overtake each other.
template <class Next>
class HeldWriteStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit HeldWriteStream(Next&& next) : nextLayer(std::move(next)) {}

    executor_type get_executor() noexcept { return nextLayer.get_executor(); }
    Next& next_layer() noexcept { return nextLayer; }
    Next const& next_layer() const noexcept { return nextLayer; }

    void hold(bool on) { holding = on; }
    void watchReads(ReadWatch* watch) { readWatch = watch; }

    template <class MutableBuffers, class Handler>
    void async_read_some(MutableBuffers const& buffers, Handler&& handler) {
        if (!readWatch) return nextLayer.async_read_some(buffers, std::forward<Handler>(handler));
        if (progress.insideMessage()) readWatch->readStartsInsideMessage();
        nextLayer.async_read_some(buffers, [this, buffers, handler = std::forward<Handler>(handler)](
                                               error_code ec, std::size_t size) mutable {
            readWatch->readDone();
            std::size_t left = size;
            for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
                 ++it) {
                asio::mutable_buffer const part = *it;
                auto const taken = std::min(left, part.size());
                progress.add(static_cast<unsigned char const*>(part.data()), taken);
                left -= taken;
            }
            std::move(handler)(ec, size);
        });
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(ConstBuffers const& buffers, Handler&& handler) {
        if (!holding && held.empty()) {
            nextLayer.async_write_some(buffers, std::forward<Handler>(handler));
            return;
        }
        std::size_t const size = asio::buffer_size(buffers);
        // A frame that fits is copied and reported written at once. One that
        // does not leaves with the buffer in one gathered write, uncopied:
        // the buffer never holds more than FLUSH_SIZE, so a peer that stops
        // reading keeps at most that much here besides the session's queue,
        // and a large message costs no copy per connection.
        if (holding && held.size() + size < FLUSH_SIZE) {
            auto const start = held.size();
            held.resize(start + size);
            asio::buffer_copy(asio::buffer(held.data() + start, size), buffers);
            asio::post(nextLayer.get_executor(),
                       beast::bind_handler(std::forward<Handler>(handler), error_code{}, size));
            return;
        }
        sending.swap(held);
        held.clear();
        // Beast keeps the frame's buffers alive until the handler runs.
        asio::async_write(nextLayer, beast::buffers_cat(asio::const_buffer(sending.data(), sending.size()), buffers),
                          [this, handler = std::forward<Handler>(handler), size](error_code ec, std::size_t) mutable {
                              // An idle connection keeps no room for its next batch.
                              sending.clear();
                              sending.shrink_to_fit();
                              std::move(handler)(ec, ec ? std::size_t{0} : size);
                          });
    }

    // Bytes of frames copied here and not yet written.
    std::size_t copiedBytes() const { return held.size() + sending.size(); }

    // The buffer holds less than this, and while it is being sent no frame
    // is copied (the write of the next frame waits for it): what a holder
    // counts for its copies at most.
    static constexpr std::size_t FLUSH_SIZE = 64 * 1024;

private:

    Next nextLayer;
    ReadWatch* readWatch = nullptr;
    FrameProgress progress;
    bool holding = false;
    std::vector<char> held;
    std::vector<char> sending;
};

// The closing handshake ends on the layer below.
template <class Next>
void teardown(beast::role_type role, HeldWriteStream<Next>& stream, error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, HeldWriteStream<Next>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace OstrelIot::Web::detail
