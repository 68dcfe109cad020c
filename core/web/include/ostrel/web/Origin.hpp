#pragma once

#include "ostrel/web/Request.hpp"

namespace OstrelIot::Web {

// Whether a request may come from a page of another web site: browsers send
// an Origin header ("scheme://host[:port]") with every cross-site request and
// websocket, and a page of another site must not use the browser's access to
// a server of ours. True when an Origin is sent and does not name the
// authority that the request's Host names; requests without Origin come from
// tools and tests, not from a page, and are not foreign.
bool isForeignOrigin(Request const& request);

// Whether a request body is declared as JSON: a "Content-Type" of
// "application/json", parameters such as a charset allowed. A page of
// another site can send form and text bodies without the browser asking the
// server first, but never a JSON one.
bool declaresJsonBody(Request const& request);

}  // namespace OstrelIot::Web
