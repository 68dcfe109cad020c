#include "UserNames.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace OstrelIot::UserManagement {

namespace {

struct CaseMapClose {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
struct SpoofClose {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Made once per thread: ICU's objects are not to be shared between threads
// without a lock, and user management asks from its one thread.
UCaseMap* caseMap() {
    thread_local std::unique_ptr<UCaseMap, CaseMapClose> const map = [] {
        UErrorCode error = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapClose>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &error));
    }();
    return map.get();
}

USpoofChecker* spoofChecker() {
    thread_local std::unique_ptr<USpoofChecker, SpoofClose> const checker = [] {
        UErrorCode error = U_ZERO_ERROR;
        return std::unique_ptr<USpoofChecker, SpoofClose>(uspoof_open(&error));
    }();
    return checker.get();
}

// Runs an ICU transformation of UTF-8 text that tells the length it
// needs: a second call with that room when the first had too little.
template <class Transform>
std::string transformed(std::string_view text, Transform transform) {
    std::string out(text.size() * 2 + 16, '\0');
    UErrorCode error = U_ZERO_ERROR;
    auto length = transform(text, out.data(), static_cast<std::int32_t>(out.size()), &error);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        error = U_ZERO_ERROR;
        length = transform(text, out.data(), static_cast<std::int32_t>(out.size()), &error);
    }
    if (U_FAILURE(error) || length < 0) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string folded(std::string_view text) {
    auto* map = caseMap();
    if (!map) return std::string(text);
    return transformed(text, [map](std::string_view in, char* out, std::int32_t room, UErrorCode* error) {
        return ucasemap_utf8FoldCase(map, out, room, in.data(), static_cast<std::int32_t>(in.size()), error);
    });
}

std::string skeleton(std::string_view text) {
    auto* checker = spoofChecker();
    if (!checker) return std::string(text);
    return transformed(text, [checker](std::string_view in, char* out, std::int32_t room, UErrorCode* error) {
        return uspoof_getSkeletonUTF8(checker, 0, in.data(), static_cast<std::int32_t>(in.size()), out, room, error);
    });
}

// The text without the code points for which `drop` holds; text that is no
// UTF-8 comes back as it is.
template <class Drop>
std::string without(std::string_view text, Drop drop) {
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = static_cast<std::int32_t>(text.size());
    std::string kept;
    kept.reserve(text.size());
    for (std::int32_t at = 0; at < length;) {
        std::int32_t const start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return std::string(text);
        if (!drop(c)) kept.append(text.data() + start, static_cast<std::size_t>(at - start));
    }
    return kept;
}

// Shown as nothing: zero-width spaces and joiners, soft hyphens, variation
// selectors and the like.
bool invisible(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT); }

// A mark set on the letter before it: in a list of names an "İ" or an "ı̇"
// passes for the "I" or "i" it sits on.
bool mark(UChar32 c) { return u_charType(c) == U_NON_SPACING_MARK || u_charType(c) == U_ENCLOSING_MARK; }

}  // namespace

bool hasOuterWhiteSpace(std::string_view name) {
    if (name.empty()) return false;
    auto const* text = reinterpret_cast<std::uint8_t const*>(name.data());
    auto const length = static_cast<std::int32_t>(name.size());
    std::int32_t at = 0;
    UChar32 first = 0;
    U8_NEXT(text, at, length, first);
    at = length;
    UChar32 last = 0;
    U8_PREV(text, 0, at, last);
    return (first >= 0 && u_isUWhiteSpace(first)) || (last >= 0 && u_isUWhiteSpace(last));
}

// Folded again after the skeleton: the skeleton may hold capitals ("l" for
// "I" and back). The skeleton is decomposed, so that the marks it leaves out
// are apart from their letters.
std::string lookAlikeKey(std::string_view name) {
    return folded(without(skeleton(without(folded(name), invisible)), mark));
}

}  // namespace OstrelIot::UserManagement
