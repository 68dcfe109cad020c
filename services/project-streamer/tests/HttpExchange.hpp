#pragma once

// One HTTP request on its own loopback connection through the shared client,
// answered as "<status> <body>" (empty when the server gave no answer).

#include "ostrel/testing/HttpClient.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace OstrelIot::ProjectStreamer::Testing {

inline std::string httpExchange(std::uint16_t port, std::string const& method, std::string const& target,
                                std::string const& body = {}) {
    auto const answer =
        OstrelIot::Testing::request(method, "http://127.0.0.1:" + std::to_string(port) + target,
                                    method == "GET" && body.empty() ? std::nullopt : std::optional(body));
    if (answer.status == 0) return {};
    return std::to_string(answer.status) + " " + answer.body;
}

}  // namespace OstrelIot::ProjectStreamer::Testing
