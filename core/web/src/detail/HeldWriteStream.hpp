#pragma once

#include "detail/Beast.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace OstrelIot::Web::detail {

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

    template <class MutableBuffers, class Handler>
    auto async_read_some(MutableBuffers const& buffers, Handler&& handler) {
        return nextLayer.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(ConstBuffers const& buffers, Handler&& handler) {
        if (!holding && held.empty()) {
            nextLayer.async_write_some(buffers, std::forward<Handler>(handler));
            return;
        }
        std::size_t const size = asio::buffer_size(buffers);
        auto const start = held.size();
        held.resize(start + size);
        asio::buffer_copy(asio::buffer(held.data() + start, size), buffers);
        // Past the limit the buffer goes even while held: it costs at most
        // that much memory besides the session's queue.
        if (holding && held.size() < FLUSH_SIZE) {
            asio::post(nextLayer.get_executor(),
                       beast::bind_handler(std::forward<Handler>(handler), error_code{}, size));
            return;
        }
        sending.swap(held);
        held.clear();
        asio::async_write(nextLayer, asio::buffer(sending),
                          [this, handler = std::forward<Handler>(handler), size](error_code ec, std::size_t) mutable {
                              sending.clear();
                              std::move(handler)(ec, ec ? std::size_t{0} : size);
                          });
    }

private:
    static constexpr std::size_t FLUSH_SIZE = 64 * 1024;

    Next nextLayer;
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
