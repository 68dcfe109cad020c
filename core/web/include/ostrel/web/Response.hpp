#pragma once

#include "ostrel/web/Headers.hpp"

#include <functional>
#include <string>
#include <utility>

namespace OstrelIot::Web {

// The answer a route handler builds. It is written as the status line, the
// given header fields, a "Content-Length" with the body's size and the body:
// no other field is added, so JSON answers carry no content type unless the
// handler gives one.
struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;

    // An answer given here after later() was taken is the answer (a
    // handler that failed after it took the later answer, say, one that
    // took it in the same expression that read the request): the later
    // answer no longer counts.
    void answer(unsigned statusCode, std::string content = {}) {
        status = statusCode;
        body = std::move(content);
        answerDeferred = false;
    }

    // Gives the answer later, for work that must not hold the event loop
    // (waiting on another service, building a large text). Callable from any
    // thread; the answer is written on the event loop. Only the first call
    // counts. Dropping every copy without a call closes the connection. The
    // request is gone once the handler returns: take what the work needs.
    using Later = std::function<void(Response&&)>;
    Later later() {
        answerDeferred = true;
        return answerLater;
    }
    bool deferred() const { return answerDeferred; }

    // Set by the server before it runs the handler.
    Later answerLater;

private:
    bool answerDeferred = false;
};

}  // namespace OstrelIot::Web
