/*
 * Shortens UTF-8 text to a byte limit without splitting a character, optionally ending in a mark
 * that counts towards the limit.
 */
#include "ostrel/core/TextCut.hpp"

namespace OstrelIot {

std::size_t utf8CutLength(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // With a three-byte text of "a" and "é" and limit 2, text[2] is a continuation byte, so the
    // cut moves back to 1.
    auto cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

bool cutWithMark(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    text = cutCopyWithMark(text, limit);
    return true;
}

std::string cutCopyWithMark(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    if (limit < CUT_MARK.size()) return std::string(text.substr(0, utf8CutLength(text, limit)));
    std::string cut(text.substr(0, utf8CutLength(text, limit - CUT_MARK.size())));
    cut.append(CUT_MARK);
    return cut;
}

}  // namespace OstrelIot
