/*
 * Compares tag values of possibly different types, for conditions that should not fail on a
 * mismatch. Where operands cannot be compared, the answer is mostly true, so such a condition lets
 * the value through; an absent operand makes equal false but the other comparisons true. Numbers
 * and texts meet by parsing the text as a number.
 */
#include "ostrel/core/WeakTagValueComparatorHelper.hpp"

#include "ostrel/core/NumberText.hpp"

#include <string.h>

namespace OstrelIot {

namespace {

// The caller must have checked the type: std::get throws std::bad_variant_access on another one.
double number(TagValue const& value) { return std::get<double>(value.value); }
std::string const& text(TagValue const& value) { return std::get<std::string>(value.value); }

bool bothTexts(TagValue const& a, std::optional<TagValue> const& b) { return a.isText() && b && b->isText(); }

}  // namespace

bool WeakTagValueComparatorHelper::equal(TagValue const& a, std::optional<TagValue> const& b) {
    if (!b) return false;
    if (a == *b) return true;
    if (a.isNumber() && b->isText()) {
        auto const parsed = parseLeadingDouble(text(*b));
        // A text that yields no number counts as equal, just as it counts as smaller below.
        return !parsed || number(a) == *parsed;
    }
    if (a.isText() && b->isNumber()) {
        auto const parsed = parseLeadingDouble(text(a));
        return !parsed || *parsed == number(*b);
    }
    // True against 2 is equal, since any nonzero number stands for true. The reverse, a number
    // against a bool, falls through to the text comparison.
    if (a.isBool() && b->isNumber()) return std::get<bool>(a.value) == (number(*b) != 0);
    return a.toString() == b->toString();
}

bool WeakTagValueComparatorHelper::smaller(TagValue const& a, std::optional<TagValue> const& b) {
    if (!b) return true;
    if (a.isNumber() && b->isNumber()) return number(a) < number(*b);
    if (a.isNumber() && b->isText()) {
        auto const parsed = parseLeadingDouble(text(*b));
        return !parsed || number(a) < *parsed;
    }
    if (a.isText() && b->isNumber()) {
        auto const parsed = parseLeadingDouble(text(a));
        return !parsed || *parsed < number(*b);
    }
    // Two texts, or any pair with a bool, have no order here and pass.
    return true;
}

bool WeakTagValueComparatorHelper::between(TagValue const& a, std::optional<TagValue> const& minimum,
                                           std::optional<TagValue> const& maximum) {
    if (!a.isNumber() || !minimum || !minimum->isNumber() || !maximum || !maximum->isNumber()) return true;
    // Both ends belong to the range, so 5 lies between 5 and 9. Written as a negation, the test
    // also accepts NaN, for which both comparisons are false.
    return !(number(a) < number(*minimum) || number(a) > number(*maximum));
}

// glibc's memmem searches in time linear in both texts (two-way), where
// std::string::find compares the operand again at every occurrence of its
// first byte: a 4 KiB filter on a 400 KiB record text of one repeated byte
// costs tens of milliseconds that way, for every filter, item and change.
bool WeakTagValueComparatorHelper::like(TagValue const& a, std::optional<TagValue> const& b) {
    if (!bothTexts(a, b)) return true;
    auto const& haystack = text(a);
    auto const& needle = text(*b);
    // An empty needle matches any text and is settled before memmem is called.
    return needle.empty() || memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool WeakTagValueComparatorHelper::startsWith(TagValue const& a, std::optional<TagValue> const& b) {
    return !bothTexts(a, b) || text(a).starts_with(text(*b));
}

bool WeakTagValueComparatorHelper::endsWith(TagValue const& a, std::optional<TagValue> const& b) {
    return !bothTexts(a, b) || text(a).ends_with(text(*b));
}

}  // namespace OstrelIot
