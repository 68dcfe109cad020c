#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace OstrelIot::TessalWebserver {

// What one answer may hold. A page is what a screen shows at once; an export
// is a file for a spreadsheet. A request beyond them is refused, never cut,
// and the server never holds more than the cap while it finds out.
inline constexpr std::size_t MAX_PAGE_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_EXPORT_BYTES = 64 * 1024 * 1024;

// An answer that would pass its cap.
class AnswerTooLarge : public std::length_error {
public:
    explicit AnswerTooLarge(std::size_t cap) : std::length_error("more than " + std::to_string(cap) + " bytes") {}
};

// The text of one answer, built piece by piece and counted as it grows: a
// request that names every row of a table, in every column, with long texts
// in each, is refused after at most the cap, not after the server has built
// all of it. The one way the answers built in memory (grid pages, trends)
// bound themselves in bytes; the exports, written into their files as they
// are made, are bounded there (ExportFile).
class AnswerText {
public:
    explicit AnswerText(std::size_t cap) : cap(cap) {}

    // Throws AnswerTooLarge when the piece would pass the cap; the text then
    // stays as it was.
    AnswerText& operator+=(std::string_view piece) {
        if (piece.size() > cap - text.size()) throw AnswerTooLarge(cap);
        text.append(piece);
        return *this;
    }
    AnswerText& operator+=(char c) { return *this += std::string_view(&c, 1); }

    // Room for a text whose size is known beforehand, up to the cap: it is
    // then never grown by doubling, which for a large text holds half as
    // much again while it moves.
    void reserve(std::size_t bytes) { text.reserve(std::min(bytes, cap)); }

    std::size_t size() const { return text.size(); }
    std::size_t limit() const { return cap; }
    std::string take() { return std::move(text); }

private:
    std::size_t cap;
    std::string text;
};

}  // namespace OstrelIot::TessalWebserver
