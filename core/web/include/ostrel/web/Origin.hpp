#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace OstrelIot::Web {

// A host as a request names it, "host[:port]": a Host field, the authority
// of a target in absolute form or of an Origin. The name is an IPv6 address
// (written in brackets, given without them) or a registered name or IPv4
// address, without a final "." (the name written as fully qualified is the
// same name); views into the text it was read from.
struct Authority {
    std::string_view name;
    // 0 when the text gives none.
    std::uint16_t port = 0;
};

// The authority the text writes, or nothing when it is no "host[:port]":
// an empty name, a port that is not a decimal number from 1 to 65535 (or
// an empty one), credentials ("user@"), an IPv6 address without brackets
// or a bracketed text that is no IPv6 address, a character no host name
// has (a blank, as a list of hosts has), a second port. Such a text is
// a client's mistake or an attempt to make two readers of the field see
// two different hosts: a request that carries one is refused as
// malformed, never guessed at.
std::optional<Authority> parseAuthority(std::string_view text);

// Whether two authorities name the same host and port: names compare
// without regard to letter case.
bool sameAuthority(Authority const& a, Authority const& b);

// Whether the name is an IPv4 address in dotted-decimal form or an IPv6
// address. A DNS name can be made to point anywhere; an address cannot.
bool isIpAddress(std::string_view name);

// What a request's Origin says of the page that sent it, compared with the
// request's host: browsers send the Origin ("scheme://host[:port]") of the
// page with every cross-site request and websocket. Another site when it
// names another host or port, and when it names none ("null": a sandboxed
// page, a file); malformed when it is neither "null" nor one origin of that
// form. Safe only once the request's host itself is known to be a name of
// the device: a page under a rebound DNS name sends its own name in both.
enum class OriginIs { SameSite, OtherSite, Malformed };
OriginIs judgeOrigin(std::string_view origin, Authority const& host);

// Whether a Referer (the address of the page a request came from) names
// another site than the request's host. A Referer whose authority cannot be
// read, or that has none (a relative reference), counts as another site's:
// the guard cannot tell where it came from.
bool isForeignReferer(std::string_view referer, Authority const& host);

// Whether a "Content-Type" declares JSON: "application/json", parameters
// such as a charset allowed. A page of another site can send form and text
// bodies without the browser asking the server first, but never a JSON one.
bool declaresJson(std::string_view contentType);

}  // namespace OstrelIot::Web
