/*
 * Makes text fit for a log line: cut at whole characters, with control characters and invalid
 * UTF-8 turned into escapes. quotedForLog and cutForLog do this for single values, while
 * GuardedLineFormatter does it for the whole message just before another formatter lays out the
 * line. LogRepeatLimiter is separate: it decides per cause whether a repeated line is written, and
 * counts those that are not.
 */
#include "ostrel/core/LogText.hpp"

#include "ostrel/core/TextCut.hpp"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <utf8.h>

#include <algorithm>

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
    // Copies the valid run up to the next bad byte, escapes that one byte and checks again from
    // the byte after it. So 'a', 0xff, 'b' becomes a\xffb, and each round moves on by at least one
    // byte.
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
    // The cut comes before the escaping, so the limit counts bytes of the original text and the
    // result can be longer.
    if (shown == text.size()) return controlsEscaped(text);
    return fmt::format("{}... ({} bytes)", controlsEscaped(text.substr(0, shown)), text.size());
}

namespace {

class GuardedLineFormatter final : public spdlog::formatter {
public:
    explicit GuardedLineFormatter(std::unique_ptr<spdlog::formatter> inner) : inner(std::move(inner)) {}

    void format(spdlog::details::log_msg const& msg, spdlog::memory_buf_t& dest) override {
        std::string_view const text(msg.payload.data(), msg.payload.size());
        // The usual line goes through without a copy. isPlain must refuse whatever controlsEscaped
        // would change, or such bytes would pass here unescaped.
        if (text.size() <= MAX_LOG_LINE_BYTES && isPlain(text)) return inner->format(msg, dest);
        auto const shown = utf8CutLength(text, MAX_LOG_LINE_BYTES);
        auto guarded = controlsEscaped(text.substr(0, shown));
        if (shown < text.size()) guarded += fmt::format("... ({} bytes)", text.size());
        auto copy = msg;
        // The payload is only a view, so guarded has to live until the inner formatter returns.
        copy.payload = guarded;
        inner->format(copy, dest);
    }

    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<GuardedLineFormatter>(inner->clone());
    }

private:
    static bool isPlain(std::string_view text) {
        return std::none_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }) &&
               utf8::is_valid(text.begin(), text.end());
    }

    std::unique_ptr<spdlog::formatter> inner;
};

}  // namespace

std::unique_ptr<spdlog::formatter> guardedLineFormatter(std::unique_ptr<spdlog::formatter> inner) {
    return std::make_unique<GuardedLineFormatter>(std::move(inner));
}

// A later spdlog::set_pattern or set_formatter replaces this formatter, and with it the guard.
void guardLogLines() { spdlog::set_formatter(guardedLineFormatter(std::make_unique<spdlog::pattern_formatter>())); }

// Returns nothing if the line is to be left out, otherwise the text to append to it, which is
// empty unless earlier lines were left out.
std::optional<std::string> LogRepeatLimiter::admit(std::string_view cause, Clock::time_point now) {
    std::lock_guard lock(mutex);
    auto found = causes.find(cause);
    if (found == causes.end()) {
        // Once the table is full, new causes share the entry of the empty cause, so it grows by at
        // most that one.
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
        // A cause that had lines left out gets a single line in the next period instead of
        // MAX_LINES, and stays so until a period passes with none left out. With 5 left out, the
        // first line after the period says so and the count starts again at 0.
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
