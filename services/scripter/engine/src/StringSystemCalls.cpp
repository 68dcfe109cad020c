/*
 * Carries out the text functions a script can call. A method gets typed pointers into the argument
 * list and writes its output through them, so the script finds changed texts and numbers in its
 * own arguments, while the returned number tells the outcome: zero, a position or a length on
 * success, negative otherwise. New texts are built aside and put into the argument at the end, so
 * a size or format refused on the way leaves the old text in place. Wrong parameters travel as
 * SystemCallParameterException with a message and the number to return. The helpers in the unnamed
 * namespace bound formatting and parse numbers independently of the process locale.
 */
#include "StringSystemCalls.hpp"

#include "BoundedText.hpp"
#include "CaseMapping.hpp"
#include "EngineRegExp.hpp"
#include "ParameterHelper.hpp"

#include <date/date.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <utf8.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <sstream>

namespace OstrelIot::Scripter::SystemCalls {

namespace {

using P = ParameterHelper;

// The largest unsigned 32-bit number. stringInsert and getSubString report a position beyond it as
// out of range even if the text were longer.
constexpr std::uint64_t MAX_POSITION = 4294967295u;
// A script chooses widths and numbers of decimals: the texts they make are
// bounded, so that no script can make the process hold gigabytes.
constexpr std::uint64_t MAX_WIDTH = 65536;
constexpr std::uint64_t MAX_DECIMALS = 1100;

// Takes a double so that callers can write plain integers such as result(0) and still return a
// real number.
SystemCallValue result(double number) { return numberResult(number); }

// Only the bytes before the first zero byte have to be valid UTF-8; what follows it is not looked
// at. An empty text is valid.
bool validUpToZero(std::string const& text) {
    auto const end = std::find(text.begin(), text.end(), '\0');
    return utf8::is_valid(text.begin(), end);
}

// Writes the formatter's characters one by one and gives up past the bound:
// a script's "{:>999999999}" costs neither the memory nor the time of the
// whole padding.
struct TooLong {};
// An output iterator for the formatter, which copies iterators freely. The copies hold the same
// pointer and so append to one string, whose size is the only state. Dereferencing and
// incrementing do nothing; the work is in the assignment of a character.
class BoundedWriter {
public:
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    explicit BoundedWriter(std::string& text) : text(&text) {}
    BoundedWriter& operator*() { return *this; }
    BoundedWriter& operator++() { return *this; }
    BoundedWriter operator++(int) { return *this; }
    BoundedWriter& operator=(char c) {
        // Tested before the append, so the text reaches at most MAX_RESULT_BYTES. Throwing is the
        // only way to stop the formatter in the middle of a padding.
        if (text->size() >= MAX_RESULT_BYTES) throw TooLong{};
        text->push_back(c);
        return *this;
    }

private:
    // A pointer rather than a reference, which keeps the iterator assignable.
    std::string* text;
};

// Nothing for a format the formatter refuses or a result past the bound.
std::optional<std::string> boundedFormat(std::string_view format, fmt::format_args arguments) {
    try {
        std::string text;
        // The text is local, so what was written before an exception is dropped with it. Callers
        // get a whole text or nothing.
        fmt::vformat_to(BoundedWriter(text), format, arguments);
        return text;
    } catch (fmt::format_error const&) {
        return std::nullopt;
    } catch (TooLong const&) {
        return std::nullopt;
    }
}

// "g" for no decimals, else fixed-point with that many.
std::string presentation(double decimals) {
    if (decimals == 0) return "g";
    auto const count = toCount(decimals);
    if (count > MAX_DECIMALS) {
        throw SystemCallParameterException(
            fmt::format("Invalid value for parameter Decimals. Valid values are up to {}", MAX_DECIMALS), -1.0);
    }
    // The result is the tail of a replacement field: 2 decimals give ".2f", which str and
    // appendString put behind the width.
    return fmt::format(".{}f", count);
}

int widthOf(double width) {
    auto const count = toCount(width);
    if (count > MAX_WIDTH) {
        throw SystemCallParameterException(
            fmt::format("Invalid value for parameter Width. Valid values are up to {}", MAX_WIDTH), -1.0);
    }
    // The check above keeps the number at 65536 or less, so the cast to int cannot overflow.
    return static_cast<int>(count);
}

locale_t cLocale() {
    // Created on the first call and kept for the life of the process, as parsing needs it again
    // and again. With a locale object of its own, strtod_l reads a point as the decimal separator
    // whatever setlocale has chosen.
    static locale_t const locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// Parses like strtod in the C locale after the first comma became a point;
// nothing when no number starts the text or it is out of range.
std::optional<double> parseNumber(std::string text) {
    // The text is a copy, so the script's argument keeps its comma. Only the first comma is
    // replaced: "3,5" gives 3.5, while "1,234,5" becomes "1.234,5" and parses as 1.234.
    if (auto const comma = text.find(','); comma != std::string::npos) text[comma] = '.';
    char* end = nullptr;
    // strtod_l sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise be taken for this call's.
    errno = 0;
    double const value = strtod_l(text.c_str(), &end, cLocale());
    // An end pointer still at the start means that no digits were read. Text behind a number is
    // not an error: "12abc" gives 12.
    if (end == text.c_str() || errno == ERANGE) return std::nullopt;
    return value;
}

}  // namespace

// The sought text comes first here: "b" and "abc" give 1. A miss is -2, which stays distinct from
// the -1 handed over for bad parameters.
SystemCallValue StringSystemCalls::pos(SystemCallValues& values) {
    std::string* sub = nullptr;
    std::string* text = nullptr;
    P::extractParameters(values, -1.0, &sub, &text);
    auto const found = findText(*text, *sub);
    return result(found == std::string::npos ? -2.0 : static_cast<double>(found));
}

// Same search as pos with the arguments the other way round, and a miss is -1.
SystemCallValue StringSystemCalls::stringIndexOf(SystemCallValues& values) {
    std::string* text = nullptr;
    std::string* sub = nullptr;
    P::extractParameters(values, -1.0, &text, &sub);
    auto const found = findText(*text, *sub);
    return result(found == std::string::npos ? -1.0 : static_cast<double>(found));
}

// Answers 0 for yes and -1 for no, so a script must compare with 0 and not use the result as a
// truth value. An empty prefix starts every text and gives 0.
SystemCallValue StringSystemCalls::stringStartsWith(SystemCallValues& values) {
    std::string* text = nullptr;
    std::string* prefix = nullptr;
    P::extractParameters(values, -1.0, &text, &prefix);
    return result(text->starts_with(*prefix) ? 0.0 : -1.0);
}

SystemCallValue StringSystemCalls::stringEndsWith(SystemCallValues& values) {
    std::string* text = nullptr;
    std::string* suffix = nullptr;
    P::extractParameters(values, -1.0, &text, &suffix);
    return result(text->ends_with(*suffix) ? 0.0 : -1.0);
}

SystemCallValue StringSystemCalls::length(SystemCallValues& values) {
    std::string* text = nullptr;
    P::extractParameters(values, -1.0, &text);
    // Bytes, not characters: a text holding one two-byte UTF-8 character has the length 2.
    return result(static_cast<double>(text->size()));
}

SystemCallValue StringSystemCalls::stringToUpper(SystemCallValues& values) {
    std::string* text = nullptr;
    P::extractParameters(values, -1.0, &text);
    // The bound goes into the mapping because the mapped text may differ in length from the input.
    // Without a mapped text the argument stays as it was.
    auto mapped = toUpperCase(*text, MAX_RESULT_BYTES);
    if (!mapped) return result(-1);
    *text = std::move(*mapped);
    return result(0);
}

SystemCallValue StringSystemCalls::stringToLower(SystemCallValues& values) {
    std::string* text = nullptr;
    P::extractParameters(values, -1.0, &text);
    auto mapped = toLowerCase(*text, MAX_RESULT_BYTES);
    if (!mapped) return result(-1);
    *text = std::move(*mapped);
    return result(0);
}

SystemCallValue StringSystemCalls::stringReplace(SystemCallValues& values) {
    P::requireCount(values, 3, -1.0);
    std::string* text = nullptr;
    std::string* search = nullptr;
    std::string* replacement = nullptr;
    P::extractParameters(values, -1.0, &text, &search, &replacement);
    // The empty text would be found at every position again.
    if (search->empty()) return result(0);
    // The search goes on in the text after each occurrence, which is what
    // follows the inserted replacement in the copy: one pass over the text.
    std::string_view const original = *text;
    auto at = findText(original, *search);
    if (at == std::string_view::npos) return result(0);
    std::string replaced;
    std::size_t from = 0;
    // Each round copies the stretch before the occurrence and then the replacement. For "aXbX"
    // with "X" replaced by "YX", the rounds append "a", "YX" and then "b", "YX", with from at 2
    // and then 4. The result is "aYXbYX": the inserted "X" is not searched again.
    for (; at != std::string_view::npos; at = findText(original, *search, from)) {
        if (!appendBounded(replaced, original.substr(from, at - from)) || !appendBounded(replaced, *replacement)) {
            return result(-1);
        }
        from = at + search->size();
    }
    // Whatever follows the last occurrence; empty when the text ends with one.
    if (!appendBounded(replaced, original.substr(from))) return result(-1);
    *text = std::move(replaced);
    return result(0);
}

SystemCallValue StringSystemCalls::stringInsert(SystemCallValues& values) {
    P::requireCount(values, 3, -1.0);
    std::string* text = nullptr;
    double* position = nullptr;
    std::string* insertion = nullptr;
    P::extractParameters(values, -1.0, &text, &position, &insertion);
    auto const at = toCount(*position);
    // A position equal to the size is allowed and appends. The test must come before the insert,
    // which throws for a position past the end.
    if (at > text->size() || at > MAX_POSITION) return result(-2);
    if (text->size() + insertion->size() > MAX_RESULT_BYTES) return result(-1);
    std::string copy = *text;
    copy.insert(at, *insertion);
    // A position in the middle of a multi-byte character would tear it apart. Working on a copy
    // lets such a call be refused with the text unchanged.
    if (!validUpToZero(copy)) return result(-1);
    *text = std::move(copy);
    return result(0);
}

SystemCallValue StringSystemCalls::stringRemove(SystemCallValues& values) {
    P::requireCount(values, 3, -1.0);
    std::string* text = nullptr;
    double* side = nullptr;
    double* count = nullptr;
    P::extractParameters(values, -1.0, &text, &side, &count);
    auto const sideNumber = toCount(*side);
    // 1 removes from the start, 2 from the end.
    if (sideNumber != 1 && sideNumber != 2) {
        throw SystemCallParameterException("Invalid value for parameter Position. Valid values are: 1, 2", -3.0);
    }
    auto const removed = toCount(*count);
    // Without this test the subtractions below would wrap around, as sizes are unsigned. Removing
    // exactly the whole text is allowed and leaves it empty.
    if (removed > text->size()) return result(-2);
    if (removed > 0 && text->size() - removed > MAX_RESULT_BYTES) return result(-1);
    std::string copy = *text;
    if (sideNumber == 1) {
        copy.erase(0, removed);
    } else {
        copy.erase(copy.size() - removed);
    }
    // Counts are in bytes, so the cut can fall inside a multi-byte character; that is refused and
    // the text kept.
    if (!validUpToZero(copy)) return result(-1);
    *text = std::move(copy);
    return result(0);
}

SystemCallValue StringSystemCalls::getSubString(SystemCallValues& values) {
    P::requireCount(values, 4, -1.0);
    std::string* text = nullptr;
    std::string* part = nullptr;
    std::string* delimiter = nullptr;
    double* start = nullptr;
    P::extractParameters(values, -1.0, &text, &part, &delimiter, &start);
    auto const from = toCount(*start);
    // The start must lie inside the text, so an empty text gives -3 for any start.
    if (from >= text->size() || from > MAX_POSITION) return result(-3);
    auto const found = findText(*text, *delimiter, from);
    auto const end = found == std::string::npos ? text->size() : found;
    if (end - from > MAX_RESULT_BYTES) return result(-1);
    *part = text->substr(from, end - from);
    // The returned position counts from the start of the whole text, so a script can walk through
    // the parts. For "a;bc;d" with ";" and start 2, the part is "bc" and the result 4. Going on
    // from 5 gives the part "d" and -2, which marks the last part and not a failure: the part is
    // written then too.
    return result(found == std::string::npos ? -2.0 : static_cast<double>(found));
}

SystemCallValue StringSystemCalls::stringTrim(SystemCallValues& values) {
    P::requireCount(values, 2, -1.0);
    std::string* text = nullptr;
    double* side = nullptr;
    P::extractParameters(values, -1.0, &text, &side);
    std::vector<std::string> trims;
    for (std::size_t i = 2; i < values.size(); ++i) {
        // The trim texts are moved out rather than copied, and each slot is then given a defined
        // empty text. The slots start at index 2, so the pointers to text and side stay valid.
        trims.push_back(std::move(*P::text(values, i, -1.0)));
        values[i] = SystemCallVariant{std::string()};
    }
    // Without trim texts a single space is trimmed.
    if (trims.empty()) trims.emplace_back(" ");
    auto const sideNumber = toSmallIndex(*side);
    if (sideNumber < 1 || sideNumber > 3) {
        throw SystemCallParameterException("Invalid value for parameter Type. Valid values are range: [1, 3]", -1.0);
    }
    // An empty trim text is a prefix of every text: trimming would not end.
    for (auto const& trim : trims) {
        if (trim.empty()) return result(0);
    }
    // Trimming tests every trim text again after each removal: a long trim
    // text that almost matches, next to a short one that does, would cost
    // the product of the lengths. The bytes compared are counted, and a call
    // past a generous multiple of its input's size gives up.
    std::size_t input = text->size();
    for (auto const& trim : trims) input += trim.size();
    // A 10-byte text and the default space make input 11, so the budget is 704 plus
    // MAX_RESULT_BYTES.
    std::size_t budget = 64 * input + MAX_RESULT_BYTES;
    std::string_view rest = *text;
    bool exhausted = false;
    auto const costs = [&](std::string_view const& trim) {
        // A comparison reads no more than the shorter of the two texts. The added 1 charges every
        // test something, even when nothing is left to compare.
        auto const cost = std::min(trim.size(), rest.size()) + 1;
        if (cost > budget) exhausted = true;
        // Stops at zero, since the unsigned budget would wrap around. Once exhausted is set, every
        // later test is false and both loops end.
        budget -= std::min(cost, budget);
        return !exhausted;
    };
    auto const isPrefix = [&](std::string_view const& trim) { return costs(trim) && rest.starts_with(trim); };
    auto const isSuffix = [&](std::string_view const& trim) { return costs(trim) && rest.ends_with(trim); };
    // The side number is used as two bits: 1 is the start, 2 the end and 3 both. "xxabx" with "x"
    // gives "abx", "xxa" loses nothing at its end for 1, and 3 turns "xxabx" into "ab".
    if (sideNumber & 1) {
        // Removing one trim text can bring another to the front, so the passes repeat until none
        // matches. With "a" and "b", the text "babc" is cut down to "c".
        while (std::any_of(trims.begin(), trims.end(), isPrefix)) {
            for (auto const& trim : trims) {
                if (isPrefix(trim)) rest.remove_prefix(trim.size());
            }
        }
    }
    if (sideNumber & 2) {
        while (std::any_of(trims.begin(), trims.end(), isSuffix)) {
            for (auto const& trim : trims) {
                if (isSuffix(trim)) rest.remove_suffix(trim.size());
            }
        }
    }
    if (exhausted) return result(-1);
    if (rest.size() == text->size()) return result(0);
    if (rest.size() > MAX_RESULT_BYTES) return result(-1);
    *text = std::string(rest);
    return result(0);
}

SystemCallValue StringSystemCalls::stringTemplate(SystemCallValues& values) {
    P::requireCount(values, 1, -1.0);
    std::string* pattern = P::text(values, 0, -1.0);
    // Every argument reaches the formatter as text, so a pattern may use text options such as
    // "{:>5}", while a number option such as "{:.2f}" is refused and ends in -2.
    fmt::dynamic_format_arg_store<fmt::format_context> arguments;
    for (std::size_t i = 1; i < values.size(); ++i) {
        auto const& value = values[i];
        if (!value) {
            // An argument without a value takes its place as an empty text, which keeps the
            // numbering of those behind it.
            arguments.push_back(std::string());
        } else if (auto const* flag = std::get_if<bool>(&*value)) {
            arguments.push_back(std::string(*flag ? "true" : "false"));
        } else if (auto const* whole = std::get_if<std::int32_t>(&*value)) {
            // "g" shows six significant digits: 10 gives "10" and 1234567 gives "1.23457e+06".
            arguments.push_back(fmt::format("{:g}", static_cast<double>(*whole)));
        } else if (auto const* real = std::get_if<double>(&*value)) {
            arguments.push_back(fmt::format("{:g}", *real));
        } else {
            arguments.push_back(std::get<std::string>(*value));
        }
    }
    auto formatted = boundedFormat(*pattern, arguments);
    if (!formatted) return result(-2);
    *pattern = std::move(*formatted);
    return result(0);
}

SystemCallValue StringSystemCalls::stringFormat(SystemCallValues& values) {
    double* value = nullptr;
    std::string* format = nullptr;
    std::string* formatted = nullptr;
    P::extractParameters(values, -3.0, &value, &format, &formatted);
    // The value is the only format argument, so a format with a second field is refused. "{:.2f}"
    // with 3.14159 gives "3.14".
    auto text = boundedFormat(*format, fmt::make_format_args(*value));
    if (!text) return result(-1);
    *formatted = std::move(*text);
    return result(0);
}

SystemCallValue StringSystemCalls::str(SystemCallValues& values) {
    // Only width and decimals may be left without a value; they become 0 before the pointers to
    // them are taken.
    if (values.size() == 4) {
        if (!values[1]) values[1] = SystemCallVariant{0.0};
        if (!values[2]) values[2] = SystemCallVariant{0.0};
    }
    P::requireCount(values, 4, -1.0);
    double* value = nullptr;
    double* width = nullptr;
    double* decimals = nullptr;
    std::string* formatted = nullptr;
    P::extractParameters(values, -1.0, &value, &width, &decimals, &formatted);
    // The doubled braces survive this first formatting. With 2 decimals it yields "{: >{}.2f}",
    // whose inner field takes the width, so 3.14159 at width 8 becomes "3.14" behind four spaces.
    // The limits on width and decimals bound the text here.
    auto const format = fmt::format("{{: >{{}}{}}}", presentation(*decimals));
    *formatted = fmt::format(fmt::runtime(format), *value, widthOf(*width));
    return result(0);
}

SystemCallValue StringSystemCalls::appendString(SystemCallValues& values) {
    P::requireCount(values, 7, -1.0);
    double* value = nullptr;
    double* width = nullptr;
    double* decimals = nullptr;
    double* mode = nullptr;
    double* fifth = nullptr;
    std::string* separator = nullptr;
    std::string* text = nullptr;
    P::extractParameters(values, -1.0, &value, &width, &decimals, &mode, &fifth, &separator, &text);
    if (*mode != 0 && *mode != 1) {
        throw SystemCallParameterException("Invalid value for parameter Mode1. Valid values are: 0, 1", -1.0);
    }
    // With mode 1 and 2 decimals this yields "{}{}{:0>{}.2f}". The text "T", the separator ": ",
    // the value 3.14159 and the width 6 then give "T: 003.14".
    auto const format = fmt::format("{{}}{{}}{{:{}>{{}}{}}}", *mode == 1 ? '0' : ' ', presentation(*decimals));
    auto const fieldWidth = widthOf(*width);
    // Text and separator are arguments and not part of the format, so braces inside them stay
    // plain characters.
    auto appended = boundedFormat(format, fmt::make_format_args(*text, *separator, *value, fieldWidth));
    if (!appended) return result(-1);
    *text = std::move(*appended);
    return result(0);
}

SystemCallValue StringSystemCalls::val(SystemCallValues& values) {
    std::string* text = nullptr;
    double* number = nullptr;
    P::extractParameters(values, -1.0, &text, &number);
    // The number argument is written only after a successful parse; -2 leaves its old value.
    auto const parsed = parseNumber(*text);
    if (!parsed) return result(-2);
    *number = *parsed;
    return result(0);
}

SystemCallValue StringSystemCalls::stringToReal(SystemCallValues& values) { return val(values); }

SystemCallValue StringSystemCalls::stringToInt(SystemCallValues& values) {
    auto const outcome = val(values);
    auto* number = P::number(values, 1, -1.0);
    *number = std::floor(*number);
    return outcome;
}

SystemCallValue StringSystemCalls::isNumeric(SystemCallValues& values) {
    // Runs val itself, so the call takes the same two arguments, and the second receives the
    // parsed number. The -2 of a failed parse becomes -1.
    auto const outcome = val(values);
    return result(std::get<double>(*outcome) == 0 ? 0.0 : -1.0);
}

SystemCallValue StringSystemCalls::dateToStr(SystemCallValues& values) {
    double* seconds = nullptr;
    std::string* format = nullptr;
    std::string* formatted = nullptr;
    P::extractParameters(values, -1.0, &seconds, &format, &formatted);
    // Nanoseconds since 1970 in 64 bits reach to the year 2262.
    constexpr std::uint64_t maxSeconds = 9'223'372'036;
    // Later times are cut to the limit: one second more, multiplied by 1,000,000,000 for the
    // nanoseconds, would overflow the signed 64 bits.
    auto const count = std::min(toCount(*seconds), maxSeconds);
    date::sys_time<std::chrono::nanoseconds> const time{std::chrono::seconds(count)};
    BoundedTextBuffer buffer;
    std::ostream stream(&buffer);
    date::to_stream(stream, format->c_str(), time);
    // A failure while writing shows up as the stream's state, so it must be read before the buffer
    // is taken.
    if (stream.fail()) return result(-1);
    *formatted = buffer.take();
    return result(0);
}

SystemCallValue StringSystemCalls::stringRegExIsMatch(SystemCallValues& values) {
    std::string* text = nullptr;
    std::string* pattern = nullptr;
    P::extractParameters(values, -3.0, &text, &pattern);
    auto const found = searchWithEngineRegExp(*text, *pattern);
    switch (found.outcome) {
        case RegExpOutcome::Match: return result(0);
        case RegExpOutcome::NoMatch: return result(-1);
        // Thrown on rather than turned into a number, so the script cannot carry on with a result
        // after it was stopped.
        case RegExpOutcome::Stopped: throw ScriptStopped{};
        case RegExpOutcome::BadPattern:
            throw SystemCallParameterException("Invalid value for parameter Pattern. " + found.message, -3.0);
        case RegExpOutcome::NoEngine: break;
    }
    throw SystemCallParameterException("StringRegExIsMatch runs inside a script only", -3.0);
}

}  // namespace OstrelIot::Scripter::SystemCalls
