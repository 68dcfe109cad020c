#pragma once

#include "ostrel/web/Headers.hpp"

#include "ostrel/core/AddressGroup.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::Web {

// One HTTP request as a route handler sees it. Paths and query strings are
// the raw texts of the request target: nothing is percent-decoded. The
// server holds each request it hands to a handler in a shared pointer, and
// lets it go once the handler has returned, unless work of the handler
// keeps its body (sharedBody).
struct Request : std::enable_shared_from_this<Request> {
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
    // Came over TLS (the HTTPS listener of its server).
    bool overTls = false;
    // What the peer's shares are counted under, in every server and holder
    // alike (addressGroupOf): the IPv4 address, the /64 of an IPv6 one.
    // Empty in a request a test made: group() then works it out.
    std::string addressGroup;
    std::string group() const { return addressGroup.empty() ? addressGroupOf(remoteAddress) : addressGroup; }

    // The body for work that reads it once the handler has returned (a
    // parse off the server's loop): the request's own text, never changed
    // again, kept with the rest of the request (a header's worth) as long as
    // the pointer is. A copy of a body of megabytes held it twice while the
    // handler ran. A request that no shared pointer holds (one a test made)
    // gives a copy.
    std::shared_ptr<std::string const> sharedBody() const {
        if (auto const self = weak_from_this().lock()) return {self, &self->body};
        return std::make_shared<std::string const>(body);
    }
};

}  // namespace OstrelIot::Web
