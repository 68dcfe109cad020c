#pragma once

#include "ostrel/web/Headers.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace OstrelIot::Web {

// One HTTP request as a route handler sees it. Paths and query strings are
// the raw texts of the request target: nothing is percent-decoded.
struct Request {
    std::string method;
    std::string path;         // the target up to the first "?"
    std::string query;        // the target after the first "?", without it
    std::string httpVersion;  // "1.1", "1.0"
    Headers headers;
    std::string body;
    // The whole path and the sub-matches of the route's expression.
    std::vector<std::string> pathMatch;
    // The peer; an IPv4 peer of the dual-stack listener in dotted-decimal form.
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
};

}  // namespace OstrelIot::Web
