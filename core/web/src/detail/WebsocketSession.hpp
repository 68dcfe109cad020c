#pragma once

#include "detail/Beast.hpp"
#include "detail/HeldWriteStream.hpp"

#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <atomic>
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
                               public ReadWatch,
                               public WaitingMessages,
                               public std::enable_shared_from_this<WebsocketSession<Stream>> {
public:
    WebsocketSession(std::shared_ptr<CoreBase> core, Stream&& stream, std::shared_ptr<void const> place,
                     WebsocketEndpoint const& endpoint, Request request)
        : core(std::move(core)),
          ws(std::move(stream)),
          place(std::move(place)),
          endpoint(endpoint),
          handshakeRequest(std::move(request)),
          group(handshakeRequest.group()),
          idleTimer(ws.get_executor()),
          closeTimer(ws.get_executor()) {}

    ~WebsocketSession() override {
        releaseQueue();
        core->untrack(id);
    }

    void run(HttpRequest upgrade) {
        id = core->track(this->weak_from_this(), this);
        if (core->settings.clientBudgets) {
            holding = core->settings.clientBudgets->waiting.add(
                group, [weak = this->weak_from_this(), executor = ws.get_executor()] {
                    // Inline when called on the connection's own thread.
                    asio::dispatch(executor, [weak] {
                        if (auto const self = weak.lock()) self->closeForBudget(self->core->websocketWaitingBytes());
                    });
                });
        }
        this->upgrade = std::move(upgrade);
        // No idle limit between messages: the front ends keep their sessions
        // alive themselves. Inside a message the body's idle limit holds
        // (readStartsInsideMessage).
        ws.next_layer().watchReads(this);
        ws.set_option(
            websocket::stream_base::timeout{core->settings.handshakeTimeout, websocket::stream_base::none(), false});
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.erase(http::field::server); }));
        ws.read_message_max(core->settings.websocketMessageLimit);
        ws.auto_fragment(false);
        ws.async_accept(*this->upgrade,
                        beast::bind_front_handler(&WebsocketSession::onAccept, this->shared_from_this()));
    }

    Request const& request() const override { return handshakeRequest; }
    std::size_t queuedBytes() const override { return queued.load(std::memory_order_relaxed); }
    std::size_t waitingBytes() const override { return queued.load(std::memory_order_relaxed) + copyHeld; }
    std::string const& waitingGroup() const override { return group; }
    ByteHolders::Holding const* waitingHolding() const override { return holding.get(); }

    void closeForBudget(std::size_t serverBytes) override {
        // Asked again by another server meanwhile: closed already.
        if (std::exchange(closedForBudget, true)) return;
        if (auto const note = core->admitBudgetLine()) {
            auto const* process = core->settings.clientBudgets ? &core->settings.clientBudgets->answers : nullptr;
            spdlog::warn(
                "{}: Closing websocket {} of {}: it has {} bytes waiting, the most of any, and the websockets of the "
                "server hold {} bytes (their budget {} bytes), or the answers and websockets of every server hold {} "
                "bytes (their budget {} bytes), those of {} {} bytes (its share {} bytes){}",
                core->settings.logName, quotedForLog(handshakeRequest.path), handshakeRequest.remoteAddress,
                waitingBytes(), serverBytes, core->settings.websocketQueueBudget, process ? process->held() : 0,
                process ? process->limit : 0, group, process ? process->heldBy(group) : 0,
                process ? process->share : 0, *note);
        }
        closing = true;
        releaseQueue();
        drop();
    }

    void send(std::shared_ptr<std::string const> message) override {
        if (core->onLoopThread()) return enqueue(std::move(message));
        asio::post(ws.get_executor(), [self = this->shared_from_this(), message = std::move(message)]() mutable {
            self->enqueue(std::move(message));
        });
    }

    void close(std::uint16_t code, std::string reason) override {
        if (core->onLoopThread()) return requestClose(code, std::move(reason));
        asio::post(ws.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
            self->requestClose(code, std::move(reason));
        });
    }

    void abort() override {
        error_code ignored;
        idleTimer.cancel();
        closeTimer.cancel();
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    // Ends a connection whose peer reads nothing: what the kernel still has
    // to send it is dropped with it (a reset), instead of waiting there for
    // a peer that may keep its window shut for as long as it likes.
    void drop() {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ignored);
        abort();
    }

    void readStartsInsideMessage() override {
        idleTimer.expires_after(core->settings.bodyIdleTimeout);
        idleTimer.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            spdlog::debug("{}: Closing websocket {} of {}: a message stopped coming", self->core->settings.logName,
                          self->handshakeRequest.path, self->handshakeRequest.remoteAddress);
            self->abort();
        });
    }

    void readDone() override { idleTimer.cancel(); }

private:
    void onAccept(error_code ec) {
        upgrade.reset();
        if (ec) return fail(*core, ec, "websocket handshake");
        open = true;
        if (!invoke("open", [&] {
                if (endpoint.onOpen) endpoint.onOpen(this->shared_from_this());
            })) {
            return end({});
        }
        read();
    }

    void read() {
        ws.async_read(buffer, beast::bind_front_handler(&WebsocketSession::onRead, this->shared_from_this()));
    }

    void onRead(error_code ec, std::size_t) {
        if (ec) return end(ec);
        auto message = beast::buffers_to_string(buffer.data());
        // A socket that waits for its next message holds no room for the
        // last one.
        buffer.clear();
        buffer.shrink_to_fit();
        if (!invoke("message", [&] {
                if (endpoint.onMessage) endpoint.onMessage(this->shared_from_this(), message);
            })) {
            return end({});
        }
        read();
    }

    // The read is outstanding while the websocket is open, so its end is
    // where every way of ending a websocket arrives: the peer's close, ours,
    // a failure, a failing callback.
    void end(error_code ec) {
        if (ec) fail(*core, ec, "websocket");
        releaseQueue();
        closing = true;
        abort();
        if (ended) return;
        ended = true;
        invoke("close", [&] {
            if (endpoint.onClose) endpoint.onClose(this->shared_from_this());
        });
    }

    // Runs a callback of the endpoint; false when it failed or the server
    // stopped, and the connection is to end.
    template <class Callback>
    bool invoke(char const* what, Callback&& callback) {
        if (core->stopped) return false;
        try {
            callback();
            return true;
        } catch (std::exception const& e) {
            core->warnFailure(fmt::format("websocket {} handler of", what), handshakeRequest.path, e.what());
        } catch (...) {
            core->warnFailure(fmt::format("websocket {} handler of", what), handshakeRequest.path, nullptr);
        }
        return false;
    }

    void enqueue(std::shared_ptr<std::string const> message) {
        if (!open || closing || !message) return;
        if (queue.size() >= core->settings.websocketQueueLimit ||
            message->size() >
                core->settings.websocketQueueBytes - std::min(queued.load(), core->settings.websocketQueueBytes)) {
            spdlog::warn("{}: Closing websocket {} of {}: {} messages of {} bytes wait for a client that does not read",
                         core->settings.logName, handshakeRequest.path, handshakeRequest.remoteAddress, queue.size(),
                         queued.load());
            closing = true;
            releaseQueue();
            drop();
            return;
        }
        // Charged first; without room the connection may be closed for it.
        if (!core->holdWaiting(*message, *this)) return;
        queued += message->size();
        queue.push_back(std::move(message));
        noteHeld();
        if (!writing) write();
        // Last: it may close this connection too.
        core->keepWaitingWithinBudget();
    }

    // Gives back what waits here, the frames copied below included. The
    // message being written stays alive until its write ends (inFlight).
    void releaseQueue() {
        for (auto const& message : queue) core->releaseWaiting(*message, group);
        queue.clear();
        queued = 0;
        core->releaseWaitingCopy(copyHeld);
        copyHeld = 0;
        copyRoom.reset();
        noteHeld();
    }

    void noteHeld() {
        if (holding) holding->bytes = waitingBytes();
    }

    // The layer below may hold copies of frames that left the queue.
    void countCopies() {
        auto const now = ws.next_layer().copiedBytes();
        if (now > copyHeld) core->holdWaitingCopy(now - copyHeld);
        if (now < copyHeld) core->releaseWaitingCopy(copyHeld - now);
        copyHeld = now;
        if (now == 0) copyRoom.reset();
        noteHeld();
    }

    // Room in the process's answer budget for the copies the layer below
    // makes of frames while it holds them: taken before it may copy, under
    // the group's share, and given back once no copy is left. Without room
    // every frame leaves on its own, uncopied: a client that reads nothing
    // keeps no copies beside the messages its group's share counts.
    bool takeCopyRoom() {
        if (!core->settings.clientBudgets || copyRoom) return true;
        copyRoom = core->settings.clientBudgets->answers.take(group, HeldWriteStream<Stream>::FLUSH_SIZE);
        return copyRoom != nullptr;
    }

    void write() {
        writing = true;
        // Messages that wait behind this one leave with it in one write.
        ws.next_layer().hold(queue.size() > 1 && takeCopyRoom());
        ws.text(true);
        inFlight = queue.front();
        ws.async_write(asio::buffer(*inFlight),
                       beast::bind_front_handler(&WebsocketSession::onWrite, this->shared_from_this()));
        countCopies();
    }

    void onWrite(error_code ec, std::size_t) {
        writing = false;
        inFlight.reset();
        if (ec) {
            fail(*core, ec, "websocket write");
            return abort();
        }
        if (closing && queue.empty()) return;
        countCopies();
        if (!queue.empty()) {
            queued -= queue.front()->size();
            core->releaseWaiting(*queue.front(), group);
            queue.pop_front();
            noteHeld();
        }
        if (!queue.empty()) return write();
        if (closeReason) sendClose();
    }

    void requestClose(std::uint16_t code, std::string reason) {
        if (!open || closing) return;
        closing = true;
        // A close frame has room for 123 bytes of reason.
        reason.resize(std::min<std::size_t>(reason.size(), 123));
        closeReason.emplace(static_cast<websocket::close_code>(code), beast::string_view(reason));
        // The close frame leaves behind the messages queued before it, and a
        // peer that reads nothing would keep them, the one being written and
        // the connection for as long as it stays connected: the messages and
        // the closing handshake have the handshake's time, then the
        // connection ends without them.
        closeTimer.expires_after(core->settings.handshakeTimeout);
        closeTimer.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec) return;
            spdlog::debug("{}: Closing websocket {} of {}: the client did not take the close",
                          self->core->settings.logName, quotedForLog(self->handshakeRequest.path),
                          self->handshakeRequest.remoteAddress);
            self->releaseQueue();
            self->drop();
        });
        if (!writing) sendClose();
    }

    void sendClose() {
        ws.async_close(*closeReason, [self = this->shared_from_this()](error_code ec) {
            if (ec) {
                fail(*self->core, ec, "websocket close");
                self->abort();
            }
        });
    }

    std::shared_ptr<CoreBase> core;
    websocket::stream<HeldWriteStream<Stream>> ws;
    // The connection's unit of the server's connection budget, taken over
    // from the HTTP session that read the upgrade.
    std::shared_ptr<void const> place;
    WebsocketEndpoint const& endpoint;
    Request handshakeRequest;
    std::string const group;
    // What this holds, as the process's list of holders sees it.
    std::shared_ptr<ByteHolders::Holding> holding;
    std::optional<HttpRequest> upgrade;
    beast::flat_buffer buffer;
    asio::steady_timer idleTimer;
    // Bounds a close we asked for (requestClose).
    asio::steady_timer closeTimer;
    std::deque<std::shared_ptr<std::string const>> queue;
    // The message being written: its write refers to its bytes until it
    // ends, also when the queue has been emptied meanwhile.
    std::shared_ptr<std::string const> inFlight;
    // Copies of frames the layer below holds, as counted in the server's
    // budget, and their room in the process's (takeCopyRoom).
    std::size_t copyHeld = 0;
    std::shared_ptr<void const> copyRoom;
    // What the messages in queue hold, the one being written included;
    // written on the loop only, read by senders on other threads too.
    std::atomic<std::size_t> queued = 0;
    std::optional<websocket::close_reason> closeReason;
    std::uint64_t id = 0;
    bool open = false;
    bool writing = false;
    bool closing = false;
    bool closedForBudget = false;
    bool ended = false;
};

template <class Stream>
void startWebsocket(std::shared_ptr<CoreBase> core, Stream&& stream, std::shared_ptr<void const> place,
                    WebsocketEndpoint const& endpoint, Request request, HttpRequest upgrade) {
    std::make_shared<WebsocketSession<Stream>>(std::move(core), std::move(stream), std::move(place), endpoint,
                                               std::move(request))
        ->run(std::move(upgrade));
}

}  // namespace OstrelIot::Web::detail
