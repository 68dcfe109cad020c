#pragma once

#include "ostrel/testing/HttpClient.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::SystemService::Testing {

// The shared client's answer as these tests read it.
struct HttpAnswer {
    int curlExit = -1;  // 0, or 52 when the server closed without answering
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has(std::string const& name) const { return headers.contains(name); }
};

struct HttpRequest {
    HttpRequest(std::string method, std::string path, std::string body = {}, std::vector<std::string> headers = {})
        : method(std::move(method)), path(std::move(path)), body(std::move(body)), headers(std::move(headers)) {}

    std::string method;
    std::string path;
    std::string body;                  // sent when not empty
    std::vector<std::string> headers;  // "name: value"; "name:" removes one curl sends
};

// The request through the shared client on 127.0.0.1; scheme "https"
// trusts any certificate (the tests make their own).
inline HttpAnswer httpCall(std::string const& scheme, std::uint16_t port, HttpRequest const& request) {
    std::vector<std::string> options;
    for (auto const& header : request.headers) {
        options.push_back("-H");
        options.push_back(header);
    }
    auto answer =
        OstrelIot::Testing::request(request.method, scheme + "://127.0.0.1:" + std::to_string(port) + request.path,
                                    request.body.empty() ? std::nullopt : std::optional(request.body), options);
    return {answer.clientExit, static_cast<unsigned>(answer.status), std::move(answer.headers), std::move(answer.body)};
}

}  // namespace OstrelIot::SystemService::Testing
