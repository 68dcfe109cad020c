#pragma once

#include "detail/Beast.hpp"
#include "detail/HeldWriteStream.hpp"

#include <algorithm>
#include <deque>
#include <optional>

namespace OstrelIot::Web::detail {

// One websocket, taken over from the HTTP session that read its upgrade
// request. Outgoing messages wait in a queue of shared payloads with one
// write outstanding, so they leave in order; those that wait together leave
// in one write of the layer below (HeldWriteStream.hpp).
template <class Stream>
class WebsocketSession final : public WebsocketConnection,
                               public Closable,
                               public std::enable_shared_from_this<WebsocketSession<Stream>> {
public:
    WebsocketSession(std::shared_ptr<CoreBase> core, Stream&& stream, WebsocketEndpoint const& endpoint,
                     Request request)
        : core_(std::move(core)), ws_(std::move(stream)), endpoint_(endpoint), request_(std::move(request)) {}

    ~WebsocketSession() override { core_->untrack(id_); }

    void run(HttpRequest upgrade) {
        id_ = core_->track(this->weak_from_this(), request_.remoteAddress);
        upgrade_ = std::move(upgrade);
        // No idle limit: the front ends keep their sessions alive themselves.
        ws_.set_option(
            websocket::stream_base::timeout{core_->settings.handshakeTimeout, websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.erase(http::field::server); }));
        ws_.read_message_max(core_->settings.websocketMessageLimit);
        ws_.auto_fragment(false);
        ws_.async_accept(*upgrade_, beast::bind_front_handler(&WebsocketSession::onAccept, this->shared_from_this()));
    }

    Request const& request() const override { return request_; }

    void send(std::shared_ptr<std::string const> message) override {
        if (core_->onLoopThread()) return enqueue(std::move(message));
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), message = std::move(message)]() mutable {
            self->enqueue(std::move(message));
        });
    }

    void close(std::uint16_t code, std::string reason) override {
        if (core_->onLoopThread()) return requestClose(code, std::move(reason));
        asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
            self->requestClose(code, std::move(reason));
        });
    }

    void abort() override {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void onAccept(error_code ec) {
        upgrade_.reset();
        if (ec) return fail(*core_, ec, "websocket handshake");
        open_ = true;
        if (!invoke("open", [&] {
                if (endpoint_.onOpen) endpoint_.onOpen(this->shared_from_this());
            })) {
            return end({});
        }
        read();
    }

    void read() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WebsocketSession::onRead, this->shared_from_this()));
    }

    void onRead(error_code ec, std::size_t) {
        if (ec) return end(ec);
        auto message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (!invoke("message", [&] {
                if (endpoint_.onMessage) endpoint_.onMessage(this->shared_from_this(), message);
            })) {
            return end({});
        }
        read();
    }

    // The read is outstanding while the websocket is open, so its end is
    // where every way of ending a websocket arrives: the peer's close, ours,
    // a failure, a failing callback.
    void end(error_code ec) {
        if (ec) fail(*core_, ec, "websocket");
        queue_.clear();
        closing_ = true;
        abort();
        if (ended_) return;
        ended_ = true;
        invoke("close", [&] {
            if (endpoint_.onClose) endpoint_.onClose(this->shared_from_this());
        });
    }

    // Runs a callback of the endpoint; false when it failed or the server
    // stopped, and the connection is to end.
    template <class Callback>
    bool invoke(char const* what, Callback&& callback) {
        if (core_->stopped) return false;
        try {
            callback();
            return true;
        } catch (std::exception const& e) {
            core_->warnFailure(fmt::format("websocket {} handler of", what), request_.path, e.what());
        } catch (...) {
            core_->warnFailure(fmt::format("websocket {} handler of", what), request_.path, nullptr);
        }
        return false;
    }

    void enqueue(std::shared_ptr<std::string const> message) {
        if (!open_ || closing_ || !message) return;
        if (queue_.size() >= core_->settings.websocketQueueLimit) {
            spdlog::warn("{}: Closing websocket {} of {}: {} messages wait for a client that does not read",
                         core_->settings.logName, request_.path, request_.remoteAddress, queue_.size());
            closing_ = true;
            queue_.clear();
            abort();
            return;
        }
        queue_.push_back(std::move(message));
        if (!writing_) write();
    }

    void write() {
        writing_ = true;
        // Messages that wait behind this one leave with it in one write.
        ws_.next_layer().hold(queue_.size() > 1);
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()),
                        beast::bind_front_handler(&WebsocketSession::onWrite, this->shared_from_this()));
    }

    void onWrite(error_code ec, std::size_t) {
        writing_ = false;
        if (ec) {
            fail(*core_, ec, "websocket write");
            return abort();
        }
        if (!queue_.empty()) queue_.pop_front();
        if (!queue_.empty()) return write();
        if (closeReason_) sendClose();
    }

    void requestClose(std::uint16_t code, std::string reason) {
        if (!open_ || closing_) return;
        closing_ = true;
        // A close frame has room for 123 bytes of reason.
        reason.resize(std::min<std::size_t>(reason.size(), 123));
        closeReason_.emplace(static_cast<websocket::close_code>(code), beast::string_view(reason));
        if (!writing_) sendClose();
    }

    void sendClose() {
        ws_.async_close(*closeReason_, [self = this->shared_from_this()](error_code ec) {
            if (ec) {
                fail(*self->core_, ec, "websocket close");
                self->abort();
            }
        });
    }

    std::shared_ptr<CoreBase> core_;
    websocket::stream<HeldWriteStream<Stream>> ws_;
    WebsocketEndpoint const& endpoint_;
    Request request_;
    std::optional<HttpRequest> upgrade_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<std::string const>> queue_;
    std::optional<websocket::close_reason> closeReason_;
    std::uint64_t id_ = 0;
    bool open_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

template <class Stream>
void startWebsocket(std::shared_ptr<CoreBase> core, Stream&& stream, WebsocketEndpoint const& endpoint, Request request,
                    HttpRequest upgrade) {
    std::make_shared<WebsocketSession<Stream>>(std::move(core), std::move(stream), endpoint, std::move(request))
        ->run(std::move(upgrade));
}

}  // namespace OstrelIot::Web::detail
