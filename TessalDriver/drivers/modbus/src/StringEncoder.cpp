#include "StringEncoder.hpp"

#include "ostrel/core/StringHelper.hpp"

#include <fmt/format.h>
#include <iconv.h>
#include <utf8.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace OstrelIot::DriverModbus {

namespace {

// One converter per direction and thread: opening a converter loads and
// looks up tables, too slow for every string tag of every poll. Converters
// keep shift state, hence one per thread rather than one per process.
class Converter {
public:
    Converter(char const* to, char const* from) : handle(iconv_open(to, from)) {
        if (handle == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(fmt::format("No character set conversion from {} to {}", from, to));
        }
    }
    ~Converter() { iconv_close(handle); }
    Converter(Converter const&) = delete;
    Converter& operator=(Converter const&) = delete;

    // Converts as much of the input as possible into the output buffer.
    // Returns the input bytes taken, the bytes written and whether the whole
    // input converted; on failure errno tells why (EILSEQ, EINVAL, E2BIG).
    struct Result {
        std::size_t taken = 0;
        std::size_t written = 0;
        bool complete = false;
    };
    Result convert(std::string_view input, char* output, std::size_t room) {
        iconv(handle, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        char* in = const_cast<char*>(input.data());
        std::size_t inLeft = input.size();
        char* out = output;
        std::size_t outLeft = room;
        std::size_t const result = iconv(handle, &in, &inLeft, &out, &outLeft);
        return {input.size() - inLeft, room - outLeft, result != static_cast<std::size_t>(-1) && inLeft == 0};
    }

private:
    iconv_t handle;
};

Converter& fromWindows1252() {
    thread_local Converter converter("UTF-8", "WINDOWS-1252");
    return converter;
}

Converter& toWindows1252() {
    thread_local Converter converter("WINDOWS-1252", "UTF-8");
    return converter;
}

// What a byte the device's encoding leaves undefined becomes (U+FFFD).
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

[[noreturn]] void illegalEncoding() { throw std::invalid_argument("Illegal argument"); }

// The code point at the start of the rest of a UTF-8 text, for the message
// that names the character a device encoding cannot hold.
std::uint32_t codePointAt(std::string const& text, std::size_t offset) {
    auto it = text.begin() + static_cast<std::ptrdiff_t>(offset);
    try {
        return utf8::next(it, text.end());
    } catch (utf8::exception const&) {
        return 0xFFFD;
    }
}

}  // namespace

std::string windows1252ToUtf8String(std::string const& text) {
    // Three UTF-8 bytes hold any Windows-1252 character (the euro sign and
    // the replacement character take all three), so a text always fits.
    std::string output(3 * text.size(), '\0');
    std::string_view rest = text;
    std::size_t written = 0;
    while (!rest.empty()) {
        auto const result = fromWindows1252().convert(rest, output.data() + written, output.size() - written);
        written += result.written;
        rest.remove_prefix(result.taken);
        if (result.complete || rest.empty()) break;
        // One byte the encoding leaves undefined (0x81, 0x8D, 0x8F, 0x90,
        // 0x9D): it is shown as such, and the text goes on after it.
        output.replace(written, REPLACEMENT.size(), REPLACEMENT);
        written += REPLACEMENT.size();
        rest.remove_prefix(1);
    }
    output.resize(written);
    return output;
}

std::vector<std::uint16_t> utf8StringToWindows1252Buffer(std::string const& text) {
    if (text.empty()) {
        return {0};
    }
    auto const invalid = utf8::find_invalid(text.begin(), text.end());
    if (invalid != text.end()) {
        throw std::invalid_argument(
            fmt::format("Text is not valid UTF-8 at byte {}", std::distance(text.begin(), invalid)));
    }
    std::string input = text;
    input.push_back('\0');
    // Never more bytes than the UTF-8 input: each character becomes one byte.
    std::string output(input.size(), '\0');
    auto const [taken, written, complete] = toWindows1252().convert(input, output.data(), output.size());
    (void)taken;
    if (!complete) {
        // glibc stops at the first character without a Windows-1252 byte; the
        // bytes converted so far belong to the characters before it.
        std::size_t offset = 0;
        for (std::size_t converted = 0; converted < written && offset < text.size(); ++converted) {
            auto it = text.begin() + static_cast<std::ptrdiff_t>(offset);
            utf8::next(it, text.end());
            offset = static_cast<std::size_t>(it - text.begin());
        }
        throw std::invalid_argument(fmt::format(
            "Text cannot be written in Windows-1252: U+{:04X} has no character there", codePointAt(text, offset)));
    }
    std::vector<std::uint16_t> words((written + 1) / 2, 0);
    for (std::size_t i = 0; i < written; ++i) {
        auto const byte = static_cast<std::uint16_t>(static_cast<unsigned char>(output[i]));
        words[i / 2] |= (i % 2 == 0) ? byte : static_cast<std::uint16_t>(byte << 8);
    }
    return words;
}

std::string StringEncoder::toUtf8String(std::vector<std::uint16_t> const& words, Encoding encoding) {
    switch (encoding) {
        case Encoding::Windows1252: {
            std::string bytes;
            bytes.reserve(words.size() * 2);
            for (auto const word : words) {
                char const low = static_cast<char>(word & 0xFF);
                if (low == '\0') {
                    break;
                }
                bytes.push_back(low);
                char const high = static_cast<char>(word >> 8);
                if (high == '\0') {
                    break;
                }
                bytes.push_back(high);
            }
            return windows1252ToUtf8String(bytes);
        }
        case Encoding::Utf16: {
            auto const end = std::find(words.begin(), words.end(), std::uint16_t{0});
            return deviceUtf16ToUtf8(std::u16string(words.begin(), end));
        }
    }
    illegalEncoding();
}

std::vector<std::uint16_t> StringEncoder::fromUtf8String(std::string const& text, Encoding encoding) {
    switch (encoding) {
        case Encoding::Windows1252: return utf8StringToWindows1252Buffer(text);
        case Encoding::Utf16: {
            auto const invalid = utf8::find_invalid(text.begin(), text.end());
            if (invalid != text.end()) {
                throw std::invalid_argument(
                    fmt::format("Text is not valid UTF-8 at byte {}", std::distance(text.begin(), invalid)));
            }
            std::vector<std::uint16_t> words;
            words.reserve(text.size() + 1);
            utf8::utf8to16(text.begin(), text.end(), std::back_inserter(words));
            words.push_back(0);
            return words;
        }
    }
    illegalEncoding();
}

}  // namespace OstrelIot::DriverModbus
