#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace OstrelIot::SystemService::Testing {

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

// A real client: curl, with the path sent as it is (no "../" folding).
// scheme "https" trusts any certificate (the tests make their own).
HttpAnswer httpCall(std::string const& scheme, std::uint16_t port, HttpRequest const& request);

}  // namespace OstrelIot::SystemService::Testing
