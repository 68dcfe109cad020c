#include "ostrel/web/Origin.hpp"

#include "ostrel/web/Headers.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace OstrelIot::Web {

namespace {

std::string_view trimmed(std::string_view text) {
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view hostNameOf(std::string_view host) {
    host = trimmed(host);
    if (host.starts_with('[')) {
        auto const end = host.find(']');
        return end == std::string_view::npos ? std::string_view() : host.substr(1, end - 1);
    }
    host = host.substr(0, host.find(':'));
    if (host.ends_with('.')) host.remove_suffix(1);
    return host;
}

bool isIpAddress(std::string_view name) {
    // inet_pton wants a terminated text; no address is longer than this.
    std::array<char, 64> text{};
    if (name.empty() || name.size() >= text.size()) return false;
    std::memcpy(text.data(), name.data(), name.size());
    std::array<unsigned char, 16> address{};
    return ::inet_pton(AF_INET, text.data(), address.data()) == 1 ||
           ::inet_pton(AF_INET6, text.data(), address.data()) == 1;
}

bool isForeignOrigin(std::string_view originOrReferer, std::string_view host) {
    auto const separator = originOrReferer.find("://");
    if (separator == std::string_view::npos) return true;
    auto authority = originOrReferer.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    return authority.empty() || !equalsIgnoringCase(authority, trimmed(host));
}

bool declaresJson(std::string_view contentType) {
    return equalsIgnoringCase(trimmed(contentType.substr(0, contentType.find(';'))), "application/json");
}

}  // namespace OstrelIot::Web
