/*
 * Fills a fixed HTML page with a title, a message and an optional link. Title and link are escaped
 * before they enter the template; the message goes in as it is given, so the caller must pass text
 * that is already valid HTML.
 */
#include "HTMLStatusPageBuilder.hpp"

#include <fmt/format.h>

namespace OstrelIot::TessalWebserver {

std::string HTMLStatusPageBuilder::escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Each input character is read once, so the ampersand of an inserted entity is not escaped
    // again.
    for (char const c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string HTMLStatusPageBuilder::build(std::string_view title, std::string_view message, std::string_view link) {
    std::string const linkPart =
        link.empty() ? std::string() : fmt::format("<a href=\"{}\">System Management</a>", escape(link));
    return fmt::format(R"(
            <!DOCTYPE html>
            <html lang="en">
              <head>
                <meta charset="utf-8">
                <title>{}</title>
              </head>
              <body>{}. {}</body>
            </html>
        )",
                       escape(title), message, linkPart);
}

}  // namespace OstrelIot::TessalWebserver
