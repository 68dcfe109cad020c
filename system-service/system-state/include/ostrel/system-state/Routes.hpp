#pragma once

#include "ostrel/system-state/Reply.hpp"
#include "ostrel/web/Router.hpp"

#include <functional>
#include <string>

namespace OstrelIot::SystemService {

using Route = std::function<Reply(Web::Request const&)>;

// A route whose reply comes once work elsewhere is over (the host's loop,
// the disk): it hands its reply to the Answer, from any thread, once.
using Answer = std::function<void(Reply)>;
using LaterRoute = std::function<void(Web::Request const&, Answer)>;

void writeReply(Reply reply, Web::Response& response);

// A handler of the route table that writes what the route answers. A failure
// the route does not turn into a status of its own (a service that does not
// answer, an unreadable file) is logged and answered 500 without body,
// rather than leaving the client without an answer.
Web::Handler answering(std::string pattern, Route route);

// As answering, the reply given later through the web layer's later answer,
// so that the server's loop serves others meanwhile. A route that raises
// before it answers is logged and answered 500; an Answer dropped without a
// call closes the connection.
Web::Handler answeringLater(std::string pattern, LaterRoute route);

}  // namespace OstrelIot::SystemService
