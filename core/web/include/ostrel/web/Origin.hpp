#pragma once

#include <string_view>

namespace OstrelIot::Web {

// The host part of a Host header field: without its port and, for an IPv6
// address, without its brackets; a final "." (the name written as fully
// qualified) dropped.
std::string_view hostNameOf(std::string_view host);

// Whether the name is an IPv4 address in dotted-decimal form or an IPv6
// address. A DNS name can be made to point anywhere; an address cannot.
bool isIpAddress(std::string_view name);

// Whether a request's Origin or Referer names a page of another site than
// the one the request's Host names: browsers send the Origin
// ("scheme://host[:port]") of the page with every cross-site request and
// websocket, and the Referer holds the page's address. Foreign when its
// authority differs from the Host field's, letter case aside, and when it
// has none ("null": a sandboxed page, a file). Safe only once the Host
// itself is known to be a name of the device: a page under a rebound DNS
// name sends its own name in both.
bool isForeignOrigin(std::string_view originOrReferer, std::string_view host);

// Whether a "Content-Type" declares JSON: "application/json", parameters
// such as a charset allowed. A page of another site can send form and text
// bodies without the browser asking the server first, but never a JSON one.
bool declaresJson(std::string_view contentType);

}  // namespace OstrelIot::Web
