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

// A request body received into pieces as its bytes arrive, and one text
// of its size in the end. Beast's own string body reserves the whole
// announced length before a byte of it has come, so that a client could
// make the server hold the largest body just by announcing it; a text grown
// by doubling held up to twice the body at its last growth, and three times
// while it was copied over (a 16 MB body took 29 MB and peaked at 44).
// Here the room held is at most twice what has arrived (each piece as
// large as what came before it, up to PIECE_BYTES, never past an announced
// length), and that is what the body budget is charged. A body with a
// length takes its text whole once half of it has come, the pieces copied
// in and let go one by one: one and a half times the body at the most. A
// chunked body is joined at its end: twice the body at the most.
struct ArrivingBody {
    static constexpr std::size_t PIECE_BYTES = 1024 * 1024;

    struct value_type {
        // The body once taken whole (the route's).
        std::string text;
        // Its bytes before, in order.
        std::vector<std::string> pieces;

        // The room the body holds.
        std::size_t held() const {
            auto bytes = text.capacity();
            for (auto const& piece : pieces) bytes += piece.capacity();
            return bytes;
        }
    };

    static std::uint64_t size(value_type const& body) {
        std::uint64_t bytes = body.text.size();
        for (auto const& piece : body.pieces) bytes += piece.size();
        return bytes;
    }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body(body) {}

        void init(boost::optional<std::uint64_t> const& length, error_code& ec) {
            announced = length.value_or(0);
            ec = {};
        }

        template <class ConstBuffers>
        std::size_t put(ConstBuffers const& buffers, error_code& ec) {
            auto const extra = asio::buffer_size(buffers);
            if (extra > body.text.max_size() - arrived) {
                ec = http::error::buffer_overflow;
                return 0;
            }
            ec = {};
            // Appended, not resized and copied over: a body's bytes are
            // written once, not zeroed first.
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer const part = *it;
                append(static_cast<char const*>(part.data()), part.size());
            }
            if (announced > 0 && !whole && 2 * arrived >= announced) takeWhole(announced);
            return extra;
        }

        void finish(error_code& ec) {
            ec = {};
            if (!whole) takeWhole(arrived);
        }

    private:
        void append(char const* data, std::size_t bytes) {
            if (whole) {
                // The rest goes into the text, whose room is the announced
                // length.
                body.text.append(data, bytes);
                arrived += bytes;
                return;
            }
            while (bytes > 0) {
                if (body.pieces.empty() || body.pieces.back().size() == body.pieces.back().capacity()) newPiece(bytes);
                auto& piece = body.pieces.back();
                auto const taken = std::min(bytes, piece.capacity() - piece.size());
                piece.append(data, taken);
                arrived += taken;
                data += taken;
                bytes -= taken;
            }
        }

        // As large as what came before it (the room held grows with what
        // arrives), at least what is to be appended now, at most
        // PIECE_BYTES, and no larger than what an announced length leaves.
        void newPiece(std::size_t coming) {
            auto room = std::min(std::max(arrived, coming), PIECE_BYTES);
            if (announced > arrived)
                room = static_cast<std::size_t>(std::min<std::uint64_t>(room, announced - arrived));
            std::string piece;
            piece.reserve(room);
            body.pieces.push_back(std::move(piece));
        }

        // The text in its room of `bytes`, a piece that has that room as it
        // is; the pieces go as they are copied in.
        void takeWhole(std::uint64_t bytes) {
            auto& pieces = body.pieces;
            if (pieces.size() == 1 && pieces.front().capacity() >= bytes) {
                body.text = std::move(pieces.front());
            } else {
                // Reserved in a new text: one that grows takes at least
                // twice its room.
                std::string whole;
                whole.reserve(static_cast<std::size_t>(bytes));
                for (auto& piece : pieces) {
                    whole.append(piece);
                    piece = std::string();
                }
                body.text = std::move(whole);
            }
            pieces = std::vector<std::string>();
            whole = true;
        }

        value_type& body;
        std::uint64_t announced = 0;
        std::size_t arrived = 0;
        bool whole = false;
    };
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
    request.body = std::move(message.body().text);
    request.remoteAddress = peer.address;
    request.addressGroup = peer.group;
    request.remotePort = peer.port;
    return request;
}

}  // namespace OstrelIot::Web::detail
