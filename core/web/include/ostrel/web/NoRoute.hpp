#pragma once

#include "ostrel/web/Request.hpp"
#include "ostrel/web/Response.hpp"

namespace OstrelIot::Web {

// The answer to a request that no route takes: 404 with a line that says
// so, not an empty answer a client cannot tell from a missing file. Every
// server's default for GET, POST, PUT and DELETE (Server.hpp), and the
// answer a server's own default gives for the paths it keeps for its routes
// ("/api...").
inline constexpr char const* NO_ROUTE = "there is no such route";
inline void answerNoRoute(Request const&, Response& response) { response.refuse(404, NO_ROUTE); }

}  // namespace OstrelIot::Web
