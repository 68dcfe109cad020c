#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::SystemService {

// What a route of the system-state web server answers, before it is written
// to the connection: the server adds nothing but "Content-Length".
struct Reply {
    unsigned status = 200;
    std::string body;
    // Front-end files by their extension, JSON answers as JSON.
    std::string contentType;
    // Further header fields, such as "Retry-After" of a refused login.
    std::vector<std::pair<std::string, std::string>> headers;

    // No body, no header field.
    static Reply empty(unsigned status) { return Reply{status, {}, {}, {}}; }
    // Compact, object keys in ascending order. Texts that are not valid UTF-8
    // (a folder name, say) are written with replacement characters instead
    // of failing the whole answer.
    static Reply json(nlohmann::json const& value) {
        return Reply{200,
                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     "application/json; charset=utf-8",
                     {}};
    }
};

}  // namespace OstrelIot::SystemService
