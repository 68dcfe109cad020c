#pragma once

// The tests' HTTP client: curl, a real client that a test does not need to
// trust, over plain HTTP and TLS. Tests that must send what no client
// would (half requests, floods) use the raw sockets of ProgramTestSupport,
// which hand back the same HttpAnswer.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

struct HttpAnswer {
    int status = 0;  // 0 when no answer came
    // curl's exit code: 52 when the server closed the connection without
    // answering, 28 when the time ran out; -1 for the raw sockets.
    int clientExit = -1;
    std::string head;                            // status line and header fields
    std::map<std::string, std::string> headers;  // names in lower case; the last of a repeated name
    std::string body;

    // The value of a header field, the name in any case.
    std::optional<std::string> header(std::string const& name) const;
    bool has(std::string const& name) const { return header(name).has_value(); }
    // Whether the answer holds the field "name: value" as written.
    bool hasHeader(std::string const& field) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// An answer from its head (status line and fields, no blank line) and body.
HttpAnswer httpAnswer(std::string head, std::string body);

// One request on its own connection to url ("http://127.0.0.1:8080/x" or
// "https://..."): the target sent as written (no "../" folding), TLS
// certificates not checked (the tests make their own), the body, when
// given, sent as it is whatever its size; a POST, PUT, PATCH or DELETE is
// declared JSON unless the options give a "Content-Type". Options are
// further curl arguments ("-H", "name: value"). The limit is generous: a loaded machine
// only makes an answer slower.
HttpAnswer request(std::string const& method, std::string const& url, std::optional<std::string> const& body = {},
                   std::vector<std::string> const& options = {}, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace OstrelIot::Testing
