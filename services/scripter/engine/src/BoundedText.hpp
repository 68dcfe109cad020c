#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace OstrelIot::Scripter::SystemCalls {

// No system call makes a text longer than this, whatever a script passes
// in: a call whose result would pass it fails with its failure result and
// leaves its arguments as they were. A call cannot be interrupted while it
// runs, so its work must stay small as well.
inline constexpr std::size_t MAX_RESULT_BYTES = std::size_t{1} << 20;

// The first occurrence of sub in text at or after from, or npos. The C
// library's memmem is linear in the text and the sub (two-way search); the
// standard library's find compares the whole sub at every position.
inline std::size_t findText(std::string_view text, std::string_view sub, std::size_t from = 0) {
    if (from > text.size()) return std::string_view::npos;
    if (sub.empty()) return from;
    auto const* found =
        static_cast<char const*>(::memmem(text.data() + from, text.size() - from, sub.data(), sub.size()));
    return found == nullptr ? std::string_view::npos : static_cast<std::size_t>(found - text.data());
}

// Appends part unless the text would pass MAX_RESULT_BYTES.
inline bool appendBounded(std::string& text, std::string_view part) {
    if (part.size() > MAX_RESULT_BYTES - std::min(text.size(), MAX_RESULT_BYTES)) return false;
    text.append(part);
    return true;
}

// A stream buffer that takes at most MAX_RESULT_BYTES: a stream that writes
// more fails, so formatting a huge result costs neither its memory nor its
// time.
class BoundedTextBuffer final : public std::streambuf {
public:
    std::string take() { return std::move(text); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (text.size() >= MAX_RESULT_BYTES) return traits_type::eof();
        text.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(char const* chars, std::streamsize count) override {
        auto const taken = std::min(static_cast<std::size_t>(count), MAX_RESULT_BYTES - text.size());
        text.append(chars, taken);
        return static_cast<std::streamsize>(taken);
    }

private:
    std::string text;
};

}  // namespace OstrelIot::Scripter::SystemCalls
