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

#include <type_traits>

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

using HttpRequest = http::request<http::string_body>;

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
