#pragma once

#include <string>
#include <string_view>

namespace OstrelIot::TessalWebserver {

// The small page a server shows when the current project has no
// visualisation. Title and link come from outside (the project name, the
// request's Host header), so they are escaped; the message is our own.
class HTMLStatusPageBuilder {
public:
    static std::string build(std::string_view title, std::string_view message, std::string_view link);
    // Escapes &, <, >, " and ' (safe in text and in quoted attributes).
    static std::string escape(std::string_view text);
};

}  // namespace OstrelIot::TessalWebserver
