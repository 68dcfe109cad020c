#pragma once

#include "ostrel/web/Headers.hpp"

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

    void answer(unsigned statusCode, std::string content = {}) {
        status = statusCode;
        body = std::move(content);
    }
};

}  // namespace OstrelIot::Web
