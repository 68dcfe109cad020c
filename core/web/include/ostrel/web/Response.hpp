#pragma once

#include "ostrel/web/Headers.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::Web {

// An open regular file that an answer sends as its body, read in pieces as
// the connection writes them (answerFile, StaticFile.hpp).
class FileBody {
public:
    // Takes the descriptor; `size` is the file's size when it was opened.
    FileBody(int descriptor, std::uint64_t size) : fd(descriptor), bytes(size) {}
    ~FileBody();
    FileBody(FileBody const&) = delete;
    FileBody& operator=(FileBody const&) = delete;

    std::uint64_t size() const { return bytes; }
    // The descriptor, which the caller now closes; -1 once taken.
    int release() { return std::exchange(fd, -1); }

    // What the file keeps until its answer is written or its connection
    // closes, such as the room it takes on a disk: the connection holds
    // the body that long.
    std::shared_ptr<void const> keep;

private:
    int fd;
    std::uint64_t bytes;
};

// The rest of an answer's body, made part by part as its connection writes
// it (AnswerWorker::partsOf). An answer of tens of MB built whole before
// its write starts is held until a client reads it: a few clients that ask
// for it and never read held the whole answer budget. The connection asks
// for the next part only while the parts made and unwritten hold less than
// half a MiB, so one that stops reading holds that and one part more, and
// what it holds is what the answer budget is charged. Parts of a few
// hundred KiB keep the connection's hold near that.
class PartSource {
public:
    // Called once per more(), from any thread: the next part, or nothing
    // once the body is complete. Dropping every copy without a call (the
    // work failed or its worker stopped) closes the connection, whose
    // client then sees the answer cut.
    using Deliver = std::function<void(std::optional<std::string> part)>;

    virtual ~PartSource() = default;
    // Asks for the next part; called again only once the last one came.
    // The source is dropped, and with it any part still being made, when
    // the connection closes.
    virtual void more(Deliver deliver) = 0;
};

// The content types of the answers the routes build (answerJson, refuse).
inline constexpr char const* JSON_CONTENT_TYPE = "application/json; charset=utf-8";
inline constexpr char const* TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// The answer a route handler builds. It is written as the status line, the
// given header fields, a "Content-Length" with the body's size (or, for a
// body with a `rest`, the chunked coding) and the body:
// no other field is added, so an answer names its content type through
// answerJson or refuse, or a field of its own.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // When set, the body is this file instead of `body`: a file of any size
    // costs the connection one small buffer, never its size.
    std::shared_ptr<FileBody> file;
    // When not empty (and no file is set), the body is these texts one
    // after the other instead of `body`: an answer written in parts as its
    // items are read is sent as it was made, never joined into a copy.
    std::vector<std::string> parts;
    // When set (and no file is set), the body goes on after `parts` with
    // what the source makes as the connection drains; the size is not known
    // ahead, so the body is sent chunked (to an HTTP/1.0 client: without a
    // length, and the connection closes after it) instead of with a
    // "Content-Length". The text a client reads is the same.
    std::shared_ptr<PartSource> rest;

    // An answer given here after later() was taken is the answer (a
    // handler that failed after it took the later answer, say, one that
    // took it in the same expression that read the request): the later
    // answer no longer counts.
    void answer(unsigned statusCode, std::string content = {}) {
        status = statusCode;
        body = std::move(content);
        file.reset();
        parts.clear();
        rest.reset();
        answerDeferred = false;
    }

    // A JSON text as the answer, named as JSON: a client that reads the
    // type (a browser's tools, a script's HTTP library) takes it as data.
    void answerJson(unsigned statusCode, std::string json) {
        answer(statusCode, std::move(json));
        headers.set("Content-Type", JSON_CONTENT_TYPE);
    }

    // A refusal that says why, as a line of plain text in words its reader
    // knows (a tag, a record by their names): a client that only shows the
    // status cannot tell its user what to change.
    void refuse(unsigned statusCode, std::string reason) {
        answer(statusCode, std::move(reason));
        headers.set("Content-Type", TEXT_CONTENT_TYPE);
    }

    // Gives the answer later, for work that must not hold the event loop
    // (waiting on another service, building a large text). Callable from any
    // thread; the answer is written on the event loop. Only the first call
    // counts. Dropping every copy without a call closes the connection. The
    // request is gone once the handler returns: take what the work needs
    // (its body without a copy: Request::sharedBody).
    using Later = std::function<void(Response&&)>;
    Later later() {
        answerDeferred = true;
        return answerLater;
    }
    bool deferred() const { return answerDeferred; }

    // Room in the server's answer budget (ServerSettings::answerBudget) for
    // an answer that work off the loop is about to build: an answer the
    // server would not hold is then refused before its bytes exist, not
    // once they do. Callable from any thread with the answer's size in
    // bytes, before the later answer is given; false when the budget has no
    // room, and the work answers 503 then. The answer given later is charged
    // against the room taken (a difference is taken or given back when it is
    // written); room that no answer uses goes back when the request ends.
    using Room = std::function<bool(std::size_t)>;
    Room room() const { return answerRoom; }

    // Set by the server before it runs the handler.
    Later answerLater;
    Room answerRoom;
    // The remote address that asked: work queued for clients (AnswerWorker)
    // serves them in turn.
    std::string client;

private:
    bool answerDeferred = false;
};

}  // namespace OstrelIot::Web
