#pragma once

#include "detail/Beast.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace OstrelIot::Web::detail {

// Hands an upgraded connection to a new websocket session. Defined beside
// that session in sources of their own, one per transport: the websocket
// code is the costliest part of the layer to compile.
template <class Stream>
void startWebsocket(std::shared_ptr<CoreBase> core, Stream&& stream, std::shared_ptr<void const> place,
                    WebsocketEndpoint const& endpoint, Request request, HttpRequest upgrade);

// One HTTP connection, kept alive across requests: read a header within the
// header time, judge it (ServerCore::screen), read the body within the body
// time (and without a pause longer than the body idle time), answer through
// the route table, then wait for the next header. A request with an
// "Upgrade" header leaves it for a websocket. Its body's bytes are charged
// to the server's body budget as they arrive and while it is handled, and
// its answer's body to the server's answer budget while it is written.
template <class Stream>
class HttpSession final : public Closable, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(std::shared_ptr<CoreBase> core, Stream&& stream, Peer peer, std::shared_ptr<void const> place)
        : core(std::move(core)), stream(std::move(stream)), peer(std::move(peer)), place(std::move(place)) {}

    ~HttpSession() override {
        core->releaseBodyBytes(peer.group, bodyBytes);
        core->releaseSmallBodyBytes(peer.group, smallBodyBytes);
        core->releaseAnswerBytes(peer.group, answerBytes);
        core->untrack(id);
    }

    void run() {
        id = core->track(this->weak_from_this());
        if constexpr (isTls<Stream>) {
            lowest().expires_after(core->settings.handshakeTimeout);
            clientWait = std::chrono::steady_clock::now() + core->settings.handshakeTimeout;
            stream.async_handshake(asio::ssl::stream_base::server,
                                   beast::bind_front_handler(&HttpSession::onHandshake, this->shared_from_this()));
        } else {
            readHeader();
        }
    }

    void abort() override {
        lowest().close();
        if (draining) draining->roomRetry.cancel();
    }

    std::optional<std::chrono::steady_clock::time_point> waitsForClientUntil() const override { return clientWait; }

    void closeForRoom() override {
        place.reset();
        clientWait.reset();
        abort();
    }

private:
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }

    void onHandshake(error_code ec) {
        clientWait.reset();
        if (ec) {
            fail(*core, ec, "TLS handshake");
            return abort();
        }
        readHeader();
    }

    void readHeader() {
        // A connection that waits for its next request keeps no room of the
        // last one's body or header.
        if (buffer.size() == 0 && buffer.capacity() > IDLE_BUFFER) buffer.shrink_to_fit();
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core->settings.headerLimit, UINT32_MAX)));
        parser->body_limit(core->settings.bodyLimit);
        // The whole header within the time, however its bytes trickle in.
        lowest().expires_after(core->settings.headerTimeout);
        clientWait = std::chrono::steady_clock::now() + core->settings.headerTimeout;
        http::async_read_header(stream, buffer, *parser,
                                beast::bind_front_handler(&HttpSession::onHeader, this->shared_from_this()));
    }

    void onHeader(error_code ec, std::size_t) {
        clientWait.reset();
        if (ec == http::error::body_limit) return refuseBody(http::status::payload_too_large, TOO_LARGE);
        if (ec) {
            fail(*core, ec, "read header");
            return abort();
        }
        if (auto const refused = core->screen(headOf(parser->get(), !parser->is_done()))) {
            return refuseBody(static_cast<http::status>(refused), CoreBase::reasonOf(refused));
        }
        rememberScreenedFields();
        bodyStart = std::chrono::steady_clock::now();
        bodyArrived = 0;
        bodyDeadline = bodyStart + core->settings.bodyTimeout;
        lowest().expires_at(bodyDeadline);
        auto const& expect = parser->get()[http::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            // Clients that ask (curl does for large bodies) would otherwise
            // wait a second or more before they send the body.
            auto goOn = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            return http::async_write(stream, *goOn,
                                     [self = this->shared_from_this(), goOn](error_code ec, std::size_t) {
                                         if (ec) {
                                             fail(*self->core, ec, "write");
                                             return self->abort();
                                         }
                                         self->readBody();
                                     });
        }
        readBody();
    }

    // Part by part, so that a body that stops coming ends its connection
    // after the idle time, one that trickles in below the least rate ends it
    // too, and the body is charged as it grows.
    void readBody() {
        if (parser->is_done()) return onRead();
        auto end = std::min(bodyDeadline, std::chrono::steady_clock::now() + core->settings.bodyIdleTimeout);
        if (auto const rate = core->settings.bodyMinRate; rate > 0) {
            auto const due = std::chrono::milliseconds(bodyArrived / rate * 1000 + bodyArrived % rate * 1000 / rate);
            end = std::min(end, bodyStart + core->settings.bodyIdleTimeout + due);
        }
        lowest().expires_at(end);
        clientWait = end;
        http::async_read_some(stream, buffer, *parser,
                              beast::bind_front_handler(&HttpSession::onBodyPart, this->shared_from_this()));
    }

    void onBodyPart(error_code ec, std::size_t arrived) {
        clientWait.reset();
        bodyArrived += arrived;
        if (ec == http::error::body_limit) return refuseBody(http::status::payload_too_large, TOO_LARGE);
        if (ec) {
            fail(*core, ec, "read");
            return abort();
        }
        // A chunked body's room may run ahead of its bytes by its last
        // piece; it is charged no more than the largest body.
        auto const held = std::min(parser->get().body().held(), core->settings.bodyLimit);
        if (!holdBody(held)) return refuseBody(http::status::service_unavailable, NO_BODY_ROOM);
        readBody();
    }

    void onRead() {
        lowest().expires_at(bodyDeadline);
        auto message = parser->release();
        parser.reset();
        dropTrailer(message);
        if (message.find(http::field::upgrade) != message.end()) return upgrade(std::move(message));

        bool keepAlive = message.keep_alive();
        chunks = message.version() >= 11;
        Response response;
        auto const pending = std::make_shared<PendingAnswer>(this->shared_from_this(), keepAlive);
        response.answerLater = laterAnswer(pending);
        response.answerRoom = roomFor(pending);
        response.client = peer.group;
        // Refused before the handler can change anything (CoreBase::
        // CHANGE_ANSWER_BYTES); the answer is the refusal.
        if (CoreBase::changesState(std::string_view(message.method_string().data(), message.method_string().size())) &&
            !response.answerRoom(CoreBase::CHANGE_ANSWER_BYTES)) {
            pending->answered = true;
            return refuseBody(http::status::service_unavailable, NO_ANSWER_ROOM);
        }
        {
            auto const request = std::make_shared<Request>(toRequest(message, peer));
            request->overTls = isTls<Stream>;
            if (core->stopped) return abort();
            if (!handle(*request, response)) return abort();
        }
        // The request is let go here, but a handler that answers later may
        // have handed its body to its work (Request::sharedBody): the body's
        // bytes stay charged until the answer is written.
        if (response.deferred()) return;
        releaseBody();
        // Answered here: the unused later answer must not close the
        // connection. A later answer the work gave already went first.
        if (pending->answered.exchange(true)) return;
        response.answerLater = nullptr;
        response.answerRoom = nullptr;
        write(std::move(response), keepAlive, pending->room.exchange(0));
    }

    // The answer of a handler that answers later. Until it comes, no
    // operation is pending on the connection, so none of its timers runs:
    // the handler's work is bounded by whoever does it.
    struct PendingAnswer {
        PendingAnswer(std::shared_ptr<HttpSession> s, bool k) : session(std::move(s)), keepAlive(k) {}
        // The last copy of a later answer may go on the thread of the work
        // that gave it: the session is handed back to its loop either way,
        // so that it ends there, among the server's connections.
        ~PendingAnswer() {
            session->core->releaseAnswerBytes(session->peer.group, room.exchange(0));
            auto const executor = session->lowest().get_executor();
            if (answered) {
                asio::post(executor, [session = std::move(session)] {});
                return;
            }
            asio::post(executor, [session = std::move(session)] { session->abort(); });
        }
        std::shared_ptr<HttpSession> session;
        bool const keepAlive;
        std::atomic<bool> answered{false};
        // Taken in the answer budget ahead of the answer (Response::room).
        std::atomic<std::size_t> room{0};
    };

    static Response::Later laterAnswer(std::shared_ptr<PendingAnswer> pending) {
        return [pending = std::move(pending)](Response&& answer) {
            if (pending->answered.exchange(true)) return;
            auto const executor = pending->session->lowest().get_executor();
            asio::post(executor, [session = pending->session, keepAlive = pending->keepAlive,
                                  answer = std::move(answer), room = pending->room.exchange(0)]() mutable {
                answer.answerLater = nullptr;
                answer.answerRoom = nullptr;
                session->write(std::move(answer), keepAlive, room);
            });
        };
    }

    // Weak: a request whose later answers are all dropped ends, whoever
    // still holds its room.
    static Response::Room roomFor(std::weak_ptr<PendingAnswer> weak) {
        return [weak = std::move(weak)](std::size_t bytes) {
            auto const pending = weak.lock();
            if (!pending || pending->answered) return false;
            if (!pending->session->core->holdAnswerBytes(pending->session->peer.group, bytes)) {
                asio::post(pending->session->lowest().get_executor(),
                           [session = pending->session, bytes] { session->reportAnswerRefused(bytes); });
                return false;
            }
            pending->room += bytes;
            return true;
        };
    }

    // False when the request gets no answer: a method without a route or
    // default answer, or a handler that failed.
    bool handle(Request& request, Response& response) {
        Handler const* handler = core->router.find(request);
        if (!handler) return false;
        try {
            (*handler)(request, response);
            return true;
        } catch (std::exception const& e) {
            core->warnFailure(request.method, request.path, e.what());
        } catch (...) {
            core->warnFailure(request.method, request.path, nullptr);
        }
        return false;
    }

    // A small body (CoreBase::smallBody) is charged to the room of small
    // bodies; one that grows past it to the body budget, its whole room
    // from then on, and so is one announced larger from its first byte
    // (its first pieces would otherwise take room of the small ones). Most
    // bodies come whole with their header: one charge.
    bool holdBody(std::size_t bytes) {
        auto const announced = parser ? parser->content_length() : boost::none;
        if (bytes <= core->smallBody && (!announced || *announced <= core->smallBody)) {
            if (bytes <= smallBodyBytes) return true;
            if (!core->holdSmallBodyBytes(peer.group, bytes - smallBodyBytes)) return false;
            smallBodyBytes = bytes;
            return true;
        }
        if (bytes <= bodyBytes) return true;
        if (!core->holdBodyBytes(peer.group, bytes - bodyBytes)) return false;
        bodyBytes = bytes;
        core->releaseSmallBodyBytes(peer.group, std::exchange(smallBodyBytes, 0));
        return true;
    }

    void releaseBody() {
        core->releaseBodyBytes(peer.group, std::exchange(bodyBytes, 0));
        core->releaseSmallBodyBytes(peer.group, std::exchange(smallBodyBytes, 0));
    }

    // An answer past the server's budget is dropped before it is written:
    // the client that would read it slowly is the one that goes. Room taken
    // for it ahead counts as held.
    bool holdAnswer(std::size_t bytes, std::size_t room) {
        if (bytes <= room) {
            core->releaseAnswerBytes(peer.group, room - bytes);
            answerBytes = bytes;
            return true;
        }
        if (core->holdAnswerBytes(peer.group, bytes - room)) {
            answerBytes = bytes;
            return true;
        }
        core->releaseAnswerBytes(peer.group, room);
        reportAnswerRefused(bytes);
        return false;
    }

    void reportAnswerRefused(std::size_t bytes) const {
        if (auto const note = core->admitAnswerBudgetLine()) {
            spdlog::warn(
                "{}: Answering {} with 503 in place of an answer of {} bytes: the server's answers waiting to be "
                "written hold {} bytes, and their budget is {} bytes, the last {} of them for addresses holding at "
                "most {} bytes; those of {} hold {} bytes, and its share is {} bytes{}",
                core->settings.logName, peer.address, bytes, core->answerWaitingBytes(), core->settings.answerBudget,
                core->answerBudget().reserve, core->answerBudget().newcomer, peer.group,
                core->answerBytesOf(peer.group), core->answerBudget().share, *note);
        }
    }

    static std::optional<std::string_view> fieldOf(HttpRequest const& message, http::field name) {
        auto const found = message.find(name);
        if (found == message.end()) return std::nullopt;
        return std::string_view(found->value().data(), found->value().size());
    }

    // Beast adds the fields of a chunked body's trailer to the header's (a
    // field beside those of its name, a new name at the end). They came after
    // the guard judged the header: a trailer's "Upgrade", Host or Origin
    // would reach a route, or make a websocket, of a request screened as
    // something else. No route takes a trailer; its fields go. The fields
    // the guard saw are known by their place in memory, which Beast keeps
    // while it adds others; only a chunked request can have a trailer.
    void rememberScreenedFields() {
        screenedFields.clear();
        if (!parser->chunked()) return;
        for (auto const& field : parser->get()) screenedFields.push_back(&field);
    }

    void dropTrailer(HttpRequest& message) {
        if (screenedFields.empty()) return;
        for (auto field = message.begin(); field != message.end();) {
            bool const screened =
                std::find(screenedFields.begin(), screenedFields.end(), &*field) != screenedFields.end();
            field = screened ? std::next(field) : message.erase(field);
        }
        screenedFields.clear();
    }

    RequestHead headOf(HttpRequest const& message, bool hasBody) const {
        auto const method = message.method_string();
        auto const target = message.target();
        return RequestHead{
            .method = std::string_view(method.data(), method.size()),
            .target = std::string_view(target.data(), target.size()),
            .version = message.version(),
            .host = fieldOf(message, http::field::host),
            .hostFields = message.count(http::field::host),
            .origin = fieldOf(message, http::field::origin),
            .originFields = message.count(http::field::origin),
            .referer = fieldOf(message, http::field::referer),
            .contentType = fieldOf(message, http::field::content_type),
            .upgrade = message.find(http::field::upgrade) != message.end(),
            .hasBody = hasBody,
            .remoteAddress = peer.address,
        };
    }

    void write(Response&& response, bool keepAlive, std::size_t room = 0) {
        releaseBody();
        if (response.file) {
            // Read in pieces of Beast's file buffer as the client takes them:
            // nothing of the file is held but that buffer.
            core->releaseAnswerBytes(peer.group, room);
            auto answer = std::make_shared<http::response<FileAnswerBody>>();
            error_code ec;
            beast::file_posix file;
            auto body = std::move(response.file);
            file.native_handle(body->release());
            answer->body().reset(std::move(file), ec);
            if (ec) {
                fail(*core, ec, "open answer file");
                return abort();
            }
            return send(std::move(answer), response, keepAlive, std::move(body->keep));
        }
        if (response.rest) return startDrain(std::move(response), keepAlive, room);
        if (!response.parts.empty()) {
            auto answer = std::make_shared<http::response<PartsBody>>();
            answer->body() = std::move(response.parts);
            if (!holdAnswer(PartsBody::size(answer->body()), room)) {
                return refuseBody(http::status::service_unavailable, NO_ANSWER_ROOM);
            }
            return send(std::move(answer), response, keepAlive);
        }
        auto answer = std::make_shared<http::response<http::string_body>>();
        answer->body() = std::move(response.body);
        if (!holdAnswer(answer->body().size(), room))
            return refuseBody(http::status::service_unavailable, NO_ANSWER_ROOM);
        send(std::move(answer), response, keepAlive);
    }

    // An answer whose body goes on with what a source makes (Response::rest):
    // the next part is asked for only while the parts made and unwritten
    // hold less than AHEAD_BYTES, and only they are charged to the answer
    // budget. A connection that stops reading thus holds at most AHEAD_BYTES
    // and one part more. The part being written is the buffer of a Beast
    // buffer body: its write ends with need_buffer, and the next part ready
    // is handed on, or the write waits for the one asked for.
    //
    // An answer that has begun is never cut for the budget: room for the
    // next part (as large as the largest so far) is taken before it is asked
    // for, and without room the part is asked for once a part was written,
    // or, with nothing left to write, looked at again after ROOM_RETRY,
    // twice as late each time up to ROOM_MAX_RETRY; a connection that finds
    // no room for the body time closes.
    static constexpr std::size_t AHEAD_BYTES = 512 * 1024;
    static constexpr std::chrono::milliseconds ROOM_RETRY{20};
    static constexpr std::chrono::milliseconds ROOM_MAX_RETRY{1000};

    struct Drain {
        explicit Drain(asio::any_io_executor const& executor) : roomRetry(executor) {}
        std::shared_ptr<PartSource> source;
        http::response<http::buffer_body> answer;
        std::optional<http::response_serializer<http::buffer_body>> serializer;
        // Parts come in order; the front one is being written once started.
        std::deque<std::string> parts;
        // Room taken for the part asked for, and the largest part so far.
        std::size_t reserved = 0;
        std::size_t largest = 0;
        asio::steady_timer roomRetry;
        std::chrono::milliseconds retryDelay = ROOM_RETRY;
        std::chrono::steady_clock::time_point noRoomSince{};
        bool waitingForRoom = false;
        bool writing = false;
        bool asked = false;
        bool ended = false;
        bool keepAlive = false;
    };

    // One more() of the source: the part goes to the session on its loop.
    // Dropped without a call, the session closes there. It holds the session
    // while the part is made, when no operation of the connection does; the
    // session is handed back to its loop either way, to end there.
    struct PartCall {
        explicit PartCall(std::shared_ptr<HttpSession> s) : session(std::move(s)) {}
        ~PartCall() {
            if (!session) return;
            auto const executor = session->lowest().get_executor();
            asio::post(executor, [session = std::move(session)] { session->abort(); });
        }
        void give(std::optional<std::string> part) {
            std::lock_guard const lock(mutex);
            if (!session) return;
            auto const executor = session->lowest().get_executor();
            asio::post(executor, [session = std::move(session), part = std::move(part)]() mutable {
                session->onPart(std::move(part));
            });
        }
        std::mutex mutex;
        std::shared_ptr<HttpSession> session;
    };

    void startDrain(Response&& response, bool keepAlive, std::size_t room) {
        auto drain = std::make_shared<Drain>(lowest().get_executor());
        std::size_t bytes = 0;
        for (auto& part : response.parts) {
            bytes += part.size();
            drain->largest = std::max(drain->largest, part.size());
            if (!part.empty()) drain->parts.push_back(std::move(part));
        }
        if (!holdAnswer(bytes, room)) return refuseBody(http::status::service_unavailable, NO_ANSWER_ROOM);
        drain->source = std::move(response.rest);
        auto& answer = drain->answer;
        answer.version(11);
        answer.result(response.status);
        for (auto const& [name, value] : response.headers) answer.insert(name, value);
        // The length is known only at the end. An HTTP/1.0 client knows no
        // chunks: its body ends with the connection.
        if (chunks) {
            answer.chunked(true);
        } else {
            keepAlive = false;
            answer.keep_alive(false);
        }
        answer.body().data = nullptr;
        answer.body().more = true;
        drain->keepAlive = keepAlive;
        drain->serializer.emplace(answer);
        draining = std::move(drain);
        askPart();
        writePart();
    }

    void askPart() {
        auto& drain = *draining;
        if (drain.asked || drain.ended || drain.waitingForRoom || answerBytes >= AHEAD_BYTES) return;
        if (!core->holdAnswerBytes(peer.group, drain.largest)) return waitForRoom();
        drain.reserved = drain.largest;
        answerBytes += drain.reserved;
        drain.retryDelay = ROOM_RETRY;
        drain.noRoomSince = {};
        drain.asked = true;
        auto call = std::make_shared<PartCall>(this->shared_from_this());
        drain.source->more([call = std::move(call)](std::optional<std::string> part) { call->give(std::move(part)); });
    }

    // A part being written asks again when its write ends; with none, the
    // connection looks again later.
    void waitForRoom() {
        auto& drain = *draining;
        auto const now = std::chrono::steady_clock::now();
        if (drain.noRoomSince == std::chrono::steady_clock::time_point{}) drain.noRoomSince = now;
        if (!drain.parts.empty()) return;
        if (now - drain.noRoomSince > core->settings.bodyTimeout) return abort();
        drain.waitingForRoom = true;
        drain.roomRetry.expires_after(drain.retryDelay);
        drain.retryDelay = std::min(drain.retryDelay * 2, ROOM_MAX_RETRY);
        drain.roomRetry.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec || !self->draining) return;
            self->draining->waitingForRoom = false;
            self->askPart();
        });
    }

    void onPart(std::optional<std::string> part) {
        if (!draining) return;
        auto& drain = *draining;
        drain.asked = false;
        // The room taken for it becomes the part's: what it lacks is taken
        // as well, and the rest given back.
        auto const reserved = std::exchange(drain.reserved, 0);
        auto const size = part ? part->size() : 0;
        if (size > reserved && !core->holdAnswerBytes(peer.group, size - reserved)) {
            // Only a part larger than every one before meets a full budget
            // here: the answer is cut, as a websocket past its budget is
            // closed.
            reportAnswerRefused(size);
            return abort();
        }
        if (size < reserved) core->releaseAnswerBytes(peer.group, reserved - size);
        answerBytes = answerBytes - std::min(reserved, answerBytes) + size;
        if (!part) {
            drain.ended = true;
            drain.source.reset();
        } else if (size > 0) {
            drain.largest = std::max(drain.largest, size);
            drain.parts.push_back(std::move(*part));
        }
        askPart();
        if (!drain.writing) writePart();
    }

    // Hands the next part to the serializer, or its end once every part
    // was written; waits when the next part is still being made.
    void writePart() {
        auto& drain = *draining;
        auto& body = drain.answer.body();
        if (!drain.parts.empty()) {
            body.data = drain.parts.front().data();
            body.size = drain.parts.front().size();
            body.more = true;
        } else if (drain.ended) {
            body.data = nullptr;
            body.size = 0;
            body.more = false;
        } else {
            return;
        }
        drain.writing = true;
        // A part at a time within the body time: a client that reads goes
        // on however long the whole answer takes, one that stops is closed.
        lowest().expires_after(core->settings.bodyTimeout);
        http::async_write(stream, *drain.serializer,
                          beast::bind_front_handler(&HttpSession::onPartWritten, this->shared_from_this()));
    }

    void onPartWritten(error_code ec, std::size_t) {
        auto& drain = *draining;
        drain.writing = false;
        if (ec == http::error::need_buffer) {
            auto const written = drain.parts.front().size();
            drain.parts.pop_front();
            core->releaseAnswerBytes(peer.group, written);
            answerBytes -= std::min(written, answerBytes);
            askPart();
            return writePart();
        }
        auto const keepAlive = drain.keepAlive;
        // The source and what is left of its parts go with the answer.
        draining.reset();
        core->releaseAnswerBytes(peer.group, answerBytes);
        answerBytes = 0;
        if (ec) {
            fail(*core, ec, "write");
            return abort();
        }
        if (keepAlive) return readHeader();
        shutdown();
    }

    using FileAnswerBody = http::basic_file_body<beast::file_posix>;

    // `keep` is held until the write ends (FileBody::keep).
    template <class Body>
    void send(std::shared_ptr<http::response<Body>> answer, Response const& response, bool keepAlive,
              std::shared_ptr<void const> keep = {}) {
        answer->version(11);
        answer->result(response.status);
        for (auto const& [name, value] : response.headers) answer->insert(name, value);
        answer->prepare_payload();
        lowest().expires_after(core->settings.bodyTimeout);
        http::async_write(stream, *answer,
                          [self = this->shared_from_this(), answer, keepAlive, keep = std::move(keep)](
                              error_code ec, std::size_t) mutable {
                              keep.reset();
                              self->core->releaseAnswerBytes(self->peer.group, self->answerBytes);
                              self->answerBytes = 0;
                              if (ec) {
                                  fail(*self->core, ec, "write");
                                  return self->abort();
                              }
                              if (keepAlive) return self->readHeader();
                              self->shutdown();
                          });
    }

    // A body too large for the request (413) or for the server's budget
    // (503), or an answer too large for the server's answer budget (503). What was read of it is dropped at once. The client may still be
    // sending the body when the answer goes out; closing a socket with
    // unread data resets the connection, and the client would then lose the
    // answer. So: answer, stop sending, and read what still comes for a
    // short while.
    // The refusal says why in a line of text: a client that shows only the
    // status cannot tell its user whether to wait or to change the request.
    static constexpr std::string_view TOO_LARGE = "the request's body is larger than this server takes";
    static constexpr std::string_view NO_BODY_ROOM =
        "the server holds all the request bodies it may hold now, try again";
    static constexpr std::string_view NO_ANSWER_ROOM =
        "the answers waiting for this client hold all it may hold, try again once they are read";

    void refuseBody(http::status status, std::string_view reason) {
        parser.reset();
        releaseBody();
        auto answer = std::make_shared<http::response<http::string_body>>(status, 11);
        answer->set(http::field::content_type, TEXT_CONTENT_TYPE);
        answer->body() = reason;
        answer->prepare_payload();
        lowest().expires_after(core->settings.bodyTimeout);
        http::async_write(stream, *answer, [self = this->shared_from_this(), answer](error_code ec, std::size_t) {
            if (ec) {
                fail(*self->core, ec, "write");
                return self->abort();
            }
            error_code ignored;
            self->lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            self->lowest().expires_after(drainTime);
            // Only a courtesy to the client: a full server may take its place.
            self->clientWait = std::chrono::steady_clock::now() + drainTime;
            self->drain();
        });
    }

    void drain() {
        lowest().async_read_some(asio::buffer(scratch), [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->abort();
            self->drain();
        });
    }

    void shutdown() {
        if constexpr (isTls<Stream>) {
            lowest().expires_after(core->settings.handshakeTimeout);
            stream.async_shutdown([self = this->shared_from_this()](error_code) { self->abort(); });
        } else {
            error_code ignored;
            lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            abort();
        }
    }

    void upgrade(HttpRequest message) {
        // The websocket keeps its upgrade request; a body has no use there.
        message.body() = ArrivingBody::value_type();
        releaseBody();
        auto const* endpoint =
            core->websockets.find(std::string(message.target().substr(0, message.target().find('?'))));
        // Requests that no endpoint takes, or that are no websocket handshake,
        // are closed without an answer, never handed to the routes.
        if (!endpoint || !websocket::is_upgrade(message) || message[http::field::sec_websocket_key].empty() ||
            core->stopped) {
            return abort();
        }
        auto request = toRequest(message, peer);
        if (endpoint->accept && !accepts(*endpoint, request)) {
            Response refused;
            refused.answer(403);
            return write(std::move(refused), false);
        }
        // The websocket owns the connection from here on; stop() reaches it
        // there. Its place among the server's connections goes with it: given
        // back and taken again, it could be refused to a newcomer whose
        // upgrade finds the room kept for newcomers in use.
        core->untrack(id);
        id = 0;
        lowest().expires_never();
        startWebsocket<Stream>(core, std::move(stream), std::move(place), *endpoint, std::move(request),
                               std::move(message));
    }

    bool accepts(WebsocketEndpoint const& endpoint, Request const& request) const {
        try {
            return endpoint.accept(request);
        } catch (std::exception const& e) {
            core->warnFailure("websocket accept handler of", request.path, e.what());
        }
        return false;
    }

    static constexpr std::chrono::seconds drainTime{1};
    // Room a waiting connection may keep: a usual request's header.
    static constexpr std::size_t IDLE_BUFFER = 4096;

    std::shared_ptr<CoreBase> core;
    Stream stream;
    Peer peer;
    // The connection's unit of the server's connection budget.
    std::shared_ptr<void const> place;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<ArrivingBody>> parser;
    std::array<char, 4096> scratch{};
    std::chrono::steady_clock::time_point bodyDeadline{};
    // When the body's time began, and its bytes that came since.
    std::chrono::steady_clock::time_point bodyStart{};
    std::size_t bodyArrived = 0;
    // The end of the wait for the client's bytes, while it waits for them
    // (Closable::waitsForClientUntil).
    std::optional<std::chrono::steady_clock::time_point> clientWait;
    std::size_t bodyBytes = 0;
    std::size_t smallBodyBytes = 0;
    std::size_t answerBytes = 0;
    std::uint64_t id = 0;
    // The header fields the guard judged, of a chunked request (whose
    // trailer may add more); empty for any other.
    std::vector<void const*> screenedFields;
    // Whether the request's client takes a chunked answer (HTTP/1.1).
    bool chunks = true;
    // The answer being written as its source makes it, if any.
    std::shared_ptr<Drain> draining;
};

}  // namespace OstrelIot::Web::detail
