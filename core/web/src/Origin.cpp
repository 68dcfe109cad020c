#include "ostrel/web/Origin.hpp"

#include "ostrel/web/Headers.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace OstrelIot::Web {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A registered name or IPv4 address as URIs write it: letters, digits,
// "-._~", the sub-delimiters "!$&'()*+,;=" and "%" with two hex digits.
// Whatever else a text holds (a blank, "@", "/", a control character) is
// no part of a host.
bool isRegisteredName(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        char const c = name[i];
        if (isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) {
            continue;
        }
        if (c == '%' && i + 2 < name.size() && isHexDigit(name[i + 1]) && isHexDigit(name[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// "scheme" of "scheme://": a letter, then letters, digits, "+", "-", ".".
bool isScheme(std::string_view scheme) {
    if (scheme.empty() || !isAlpha(scheme.front())) return false;
    for (char const c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool parseAddress(int family, std::string_view name) {
    // inet_pton wants a terminated text; no address is longer than this.
    std::array<char, 64> text{};
    if (name.empty() || name.size() >= text.size()) return false;
    std::memcpy(text.data(), name.data(), name.size());
    std::array<unsigned char, 16> address{};
    return ::inet_pton(family, text.data(), address.data()) == 1;
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
    Authority authority;
    std::string_view rest;
    if (text.starts_with('[')) {
        auto const end = text.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        authority.name = text.substr(1, end - 1);
        // Zones ("%25eth0") and future address forms name nothing here.
        if (!parseAddress(AF_INET6, authority.name)) return std::nullopt;
        rest = text.substr(end + 1);
    } else {
        auto const colon = text.find(':');
        authority.name = text.substr(0, colon);
        if (colon != std::string_view::npos) rest = text.substr(colon);
        if (!isRegisteredName(authority.name)) return std::nullopt;
        if (authority.name.ends_with('.')) authority.name.remove_suffix(1);
        // An http or https address with no host is invalid.
        if (authority.name.empty()) return std::nullopt;
    }
    if (rest.empty()) return authority;
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    std::uint32_t port = 0;
    for (char const c : rest.substr(1)) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    authority.port = static_cast<std::uint16_t>(port);
    return authority;
}

bool sameAuthority(Authority const& a, Authority const& b) {
    return a.port == b.port && equalsIgnoringCase(a.name, b.name);
}

bool isIpAddress(std::string_view name) { return parseAddress(AF_INET, name) || parseAddress(AF_INET6, name); }

OriginIs judgeOrigin(std::string_view origin, Authority const& host) {
    origin = trimmedField(origin);
    if (origin == "null") return OriginIs::OtherSite;
    auto const separator = origin.find("://");
    if (separator == std::string_view::npos || !isScheme(origin.substr(0, separator))) return OriginIs::Malformed;
    // An origin has no path: "http://device/" is no origin.
    auto const authority = parseAuthority(origin.substr(separator + 3));
    if (!authority) return OriginIs::Malformed;
    return sameAuthority(*authority, host) ? OriginIs::SameSite : OriginIs::OtherSite;
}

bool isForeignReferer(std::string_view referer, Authority const& host) {
    referer = trimmedField(referer);
    auto const separator = referer.find("://");
    if (separator == std::string_view::npos) return true;
    auto authority = referer.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    auto const parsed = parseAuthority(authority);
    return !parsed || !sameAuthority(*parsed, host);
}

bool declaresJson(std::string_view contentType) {
    return equalsIgnoringCase(trimmedField(contentType.substr(0, contentType.find(';'))), "application/json");
}

}  // namespace OstrelIot::Web
