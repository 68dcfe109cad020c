#include "ostrel/web/Origin.hpp"

namespace OstrelIot::Web {

namespace {

std::string_view trimmed(std::string_view text) {
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto const last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool isForeignOrigin(Request const& request) {
    auto const* origin = request.headers.find("Origin");
    if (!origin) return false;
    auto const* host = request.headers.find("Host");
    if (!host) return true;
    // "null" (a sandboxed page, a file) has no authority and is foreign too.
    auto const separator = origin->find("://");
    if (separator == std::string::npos) return true;
    return !equalsIgnoringCase(std::string_view(*origin).substr(separator + 3), trimmed(*host));
}

bool declaresJsonBody(Request const& request) {
    auto const* type = request.headers.find("Content-Type");
    if (!type) return false;
    std::string_view const mediaType = trimmed(std::string_view(*type).substr(0, type->find(';')));
    return equalsIgnoringCase(mediaType, "application/json");
}

}  // namespace OstrelIot::Web
