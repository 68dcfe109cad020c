#include "ostrel/core/LogText.hpp"

#include "ostrel/core/TextCut.hpp"

#include <fmt/format.h>
#include <utf8.h>

namespace OstrelIot {

namespace {

// The length of the part shown: LOG_TEXT_LIMIT bytes of whole characters.
std::size_t shownLength(std::string_view text) { return utf8CutLength(text, LOG_TEXT_LIMIT); }

}  // namespace

std::string quotedForLog(std::string_view text) {
    auto const shown = shownLength(text);
    if (shown == text.size()) return fmt::format("{:?}", text);
    return fmt::format("{:?}... ({} bytes)", text.substr(0, shown), text.size());
}

namespace {

// Control characters and bytes that are no UTF-8 as escapes; quotes and
// whole characters stay as they are.
std::string controlsEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto const escape = [&out](unsigned char byte) {
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\x{:02x}", byte);
        }
    };
    auto at = text.begin();
    while (at != text.end()) {
        auto const invalid = utf8::find_invalid(at, text.end());
        for (; at != invalid; ++at) {
            auto const byte = static_cast<unsigned char>(*at);
            if (byte < 0x20 || byte == 0x7f) {
                escape(byte);
            } else {
                out += *at;
            }
        }
        if (at != text.end()) escape(static_cast<unsigned char>(*at++));
    }
    return out;
}

}  // namespace

std::string cutForLog(std::string_view text) {
    auto const shown = shownLength(text);
    if (shown == text.size()) return controlsEscaped(text);
    return fmt::format("{}... ({} bytes)", controlsEscaped(text.substr(0, shown)), text.size());
}

std::optional<std::string> LogRepeatLimiter::admit(std::string_view cause, Clock::time_point now) {
    std::lock_guard lock(mutex);
    auto found = causes.find(cause);
    if (found == causes.end()) {
        if (causes.size() >= MAX_CAUSES) cause = {};
        auto [added, isNew] = causes.try_emplace(std::string(cause));
        if (isNew) {
            added->second.periodStart = now;
            added->second.written = 1;
            return std::string();
        }
        found = added;
    }
    auto& state = found->second;
    if (now - state.periodStart >= PERIOD) {
        state.periodStart = now;
        state.written = 1;
        state.flooding = state.leftOut > 0;
        auto const leftOut = state.leftOut;
        state.leftOut = 0;
        if (leftOut == 0) return std::string();
        return fmt::format(" (and {} more like it left out)", leftOut);
    }
    if (!state.flooding && state.written < MAX_LINES) {
        ++state.written;
        return std::string();
    }
    ++state.leftOut;
    return std::nullopt;
}

}  // namespace OstrelIot
