#pragma once

// The Beast parts every connection of the layer shares. Only the layer's own
// sources include this: a translation unit with Beast, TLS and websockets
// takes long to compile.

#include "detail/ServerCore.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace OstrelIot::Web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using error_code = boost::system::error_code;

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
inline constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

// A request body held as a text that grows as its bytes arrive. Beast's own
// string body reserves the whole announced length before a byte of it has
// come, so that a client could make the server hold the largest body just
// by announcing it; this one costs what has arrived (at most twice that,
// as the text grows), and that is what the body budget is charged.
struct ArrivingBody {
    using value_type = std::string;

    static std::uint64_t size(value_type const& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body(body) {}

        void init(boost::optional<std::uint64_t> const& length, error_code& ec) {
            announced = length.value_or(0);
            ec = {};
        }

        // Grows by doubling, but never past an announced length: a body
        // holds no more room than it said it needs.
        template <class ConstBuffers>
        std::size_t put(ConstBuffers const& buffers, error_code& ec) {
            auto const extra = asio::buffer_size(buffers);
            auto const size = body.size();
            if (extra > body.max_size() - size) {
                ec = http::error::buffer_overflow;
                return 0;
            }
            ec = {};
            auto const needed = size + extra;
            if (needed > body.capacity()) {
                auto grown = std::max(needed, 2 * body.capacity());
                if (announced >= needed) grown = static_cast<std::size_t>(std::min<std::uint64_t>(grown, announced));
                body.reserve(grown);
            }
            // Appended, not resized and copied over: a body's bytes are
            // written once, not zeroed first.
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer const part = *it;
                body.append(static_cast<char const*>(part.data()), part.size());
            }
            return extra;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body;
        std::uint64_t announced = 0;
    };

    using writer = http::string_body::writer;
};

using HttpRequest = http::request<ArrivingBody>;

// An answer body made in parts (Response::parts), written one part after the
// other: a list of every tag, some 26 MB, is never joined into one text,
// which would hold it twice while it is copied.
struct PartsBody {
    using value_type = std::vector<std::string>;

    static std::uint64_t size(value_type const& parts) {
        std::uint64_t bytes = 0;
        for (auto const& part : parts) bytes += part.size();
        return bytes;
    }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields> const&, value_type const& parts) : parts(parts) {}

        void init(error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
            ec = {};
            while (next < parts.size() && parts[next].empty()) ++next;
            if (next == parts.size()) return boost::none;
            auto const& part = parts[next++];
            return std::make_pair(asio::const_buffer(part.data(), part.size()), next < parts.size());
        }

    private:
        value_type const& parts;
        std::size_t next = 0;
    };
};

// Errors that are the normal end of a connection: peers that go away, idle
// connections that time out, a stop of the server.
inline bool isExpected(error_code ec) {
    return ec == asio::error::operation_aborted || ec == beast::error::timeout || ec == http::error::end_of_stream ||
           ec == websocket::error::closed || ec == asio::ssl::error::stream_truncated || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

// Peers cause every other error too (garbage instead of HTTP, a failed TLS
// handshake), so they are only logged for a developer.
inline void fail(CoreBase const& core, error_code ec, char const* what) {
    if (isExpected(ec)) return;
    spdlog::debug("{}: {}: {}", core.settings.logName, what, ec.message());
}

inline Request toRequest(HttpRequest& message, Peer const& peer) {
    Request request;
    request.method = std::string(message.method_string());
    auto target = message.target();
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != beast::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.httpVersion = std::to_string(message.version() / 10) + "." + std::to_string(message.version() % 10);
    for (auto const& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remoteAddress = peer.address;
    request.remotePort = peer.port;
    return request;
}

}  // namespace OstrelIot::Web::detail
