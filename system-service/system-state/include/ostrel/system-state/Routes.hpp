#pragma once

#include "ostrel/system-state/Reply.hpp"
#include "ostrel/web/Router.hpp"

#include <functional>
#include <string>

namespace OstrelIot::SystemService {

using Route = std::function<Reply(Web::Request const&)>;

void writeReply(Reply reply, Web::Response& response);

// A handler of the route table that writes what the route answers. A failure
// the route does not turn into a status of its own (a service that does not
// answer, an unreadable file) is logged and answered 500 without body,
// rather than leaving the client without an answer.
Web::Handler answering(std::string pattern, Route route);

}  // namespace OstrelIot::SystemService
