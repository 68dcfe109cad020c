#include "UserNames.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace OstrelIot::UserManagement {

namespace {

struct SpoofClose {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Made once per thread: ICU's spoof checker is not to be shared between
// threads without a lock, and user management asks from its one thread.
USpoofChecker* spoofChecker() {
    thread_local std::unique_ptr<USpoofChecker, SpoofClose> const checker = [] {
        UErrorCode error = U_ZERO_ERROR;
        return std::unique_ptr<USpoofChecker, SpoofClose>(uspoof_open(&error));
    }();
    return checker.get();
}

// ICU's own instance, which any thread may use.
icu::Normalizer2 const* compatibilityFold() {
    UErrorCode error = U_ZERO_ERROR;
    auto const* normalizer = icu::Normalizer2::getNFKCCasefoldInstance(error);
    return U_SUCCESS(error) ? normalizer : nullptr;
}

std::string folded(std::string_view text) {
    auto const* normalizer = compatibilityFold();
    if (!normalizer) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode error = U_ZERO_ERROR;
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                              nullptr, error);
    if (U_FAILURE(error)) return std::string(text);
    return out;
}

std::string skeleton(std::string_view text) {
    auto* checker = spoofChecker();
    if (!checker) return std::string(text);
    std::string out(text.size() * 2 + 16, '\0');
    UErrorCode error = U_ZERO_ERROR;
    auto length = uspoof_getSkeletonUTF8(checker, 0, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                         static_cast<std::int32_t>(out.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        error = U_ZERO_ERROR;
        length = uspoof_getSkeletonUTF8(checker, 0, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                        static_cast<std::int32_t>(out.size()), &error);
    }
    if (U_FAILURE(error) || length < 0) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The text with each code point replaced by what `map` gives for it
// (U_SENTINEL leaves it out); text that is no UTF-8 comes back as it is.
template <class Map>
std::string rewritten(std::string_view text, Map map) {
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::string kept;
    kept.reserve(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return std::string(text);
        UChar32 const put = map(c);
        if (put < 0) continue;
        std::array<std::uint8_t, U8_MAX_LENGTH> encoded{};
        std::int32_t size = 0;
        U8_APPEND_UNSAFE(encoded.data(), size, put);
        kept.append(reinterpret_cast<char const*>(encoded.data()), static_cast<std::size_t>(size));
    }
    return kept;
}

// A mark set on the letter before it: in a list of names an "İ" or an "ı̇"
// passes for the "I" or "i" it sits on.
bool mark(UChar32 c) { return u_charType(c) == U_NON_SPACING_MARK || u_charType(c) == U_ENCLOSING_MARK; }

// A small capital ("ᴀ", "ʀ", "ɪ") shows as its letter, yet neither the
// compatibility forms nor the confusables map most of them: read by its
// Unicode name ("LATIN LETTER SMALL CAPITAL A" is "LATIN SMALL LETTER A").
// Only lower-case letters without a capital of their own are looked at.
UChar32 smallCapitalAsLetter(UChar32 c) {
    if (c < 0x80 || u_charType(c) != U_LOWERCASE_LETTER || u_toupper(c) != c) return c;
    std::array<char, 128> name{};
    UErrorCode error = U_ZERO_ERROR;
    auto const length = u_charName(c, U_UNICODE_CHAR_NAME, name.data(), static_cast<std::int32_t>(name.size()), &error);
    if (U_FAILURE(error) || length <= 0) return c;
    std::string text(name.data(), static_cast<std::size_t>(length));
    bool found = false;
    for (std::string_view const form : {"LETTER SMALL CAPITAL ", "SMALL CAPITAL LETTER "}) {
        if (auto const at = text.find(form); at != std::string::npos) {
            text.replace(at, form.size(), "SMALL LETTER ");
            found = true;
            break;
        }
    }
    if (!found) return c;
    error = U_ZERO_ERROR;
    auto const letter = u_charFromName(U_UNICODE_CHAR_NAME, text.c_str(), &error);
    return U_SUCCESS(error) ? letter : c;
}

std::string codePoint(UChar32 c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

}  // namespace

constexpr UChar32 BRAILLE_BLANK = 0x2800;

std::string nameFault(std::string_view name) {
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(name.data());
    auto const length = static_cast<std::int32_t>(name.size());
    std::size_t position = 0;
    UChar32 first = -1;
    UChar32 last = -1;
    bool shows = false;
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        ++position;
        if (c < 0) return "it is no UTF-8 text";
        if (first < 0) first = c;
        last = c;
        auto const type = u_charType(c);
        char const* what = nullptr;
        if (type == U_CONTROL_CHAR) {
            what = "the control character";
        } else if (type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) {
            what = "the line break";
        } else if (u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) {
            what = "the writing direction control";
        } else if (type == U_FORMAT_CHAR && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
            what = "the format character";
        } else if (type == U_UNASSIGNED || type == U_PRIVATE_USE_CHAR) {
            // No glyph anyone can rely on: what it shows is the font's.
            what = type == U_UNASSIGNED ? "the unassigned code point" : "the private-use character";
        } else if (c == BRAILLE_BLANK) {
            // Drawn as an empty cell, like a space, yet neither white space
            // nor ignorable: "admin" followed by it looked like "admin ".
            what = "the blank";
        }
        if (what) return fmt::format("it holds {} {} as its character {}", what, codePoint(c), position);
        shows = shows || !(u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT));
    }
    // Empty, or only fillers the comparison leaves out: a user list would
    // show an empty entry, and a log line name nobody.
    if (!shows) return "it shows no character";
    if ((first >= 0 && u_isUWhiteSpace(first)) || (last >= 0 && u_isUWhiteSpace(last))) {
        return "it begins or ends with white space";
    }
    return {};
}

// Folded again after the skeleton: the skeleton may hold capitals ("l" for
// "I" and back). The skeleton is decomposed, so that the marks it leaves out
// are apart from their letters.
std::string lookAlikeKey(std::string_view name) {
    return folded(rewritten(skeleton(rewritten(folded(name), smallCapitalAsLetter)),
                            [](UChar32 c) { return mark(c) ? U_SENTINEL : c; }));
}

namespace {

std::string inCapitals(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

// Capitals look alike as capitals: a Greek capital Nu or a Cherokee "Ꮇ" is
// an "N" or an "M", a capital "I" an "l", while their small letters (nu,
// "i") are not. Folded first, "ADMIΝ" and "Iockme" kept their difference;
// the skeleton of the name as written, and of the name in capitals, shows
// them as "ADMlN" and "lockme", then the same key compares them.
LookAlikeKeys lookAlikeKeys(std::string_view name) {
    return {lookAlikeKey(name), lookAlikeKey(skeleton(name)), lookAlikeKey(skeleton(inCapitals(name)))};
}

bool lookAlike(LookAlikeKeys const& a, LookAlikeKeys const& b) {
    return std::ranges::any_of(a, [&](auto const& key) { return std::ranges::find(b, key) != b.end(); });
}

}  // namespace OstrelIot::UserManagement
