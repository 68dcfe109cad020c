/*
 * Checks the text helpers: comparison without regard to case, conversion between UTF-8 and UTF-16
 * or UTF-32, lookup of a query parameter, and hashes in Base64. The first three are driven by
 * tables of inputs and expected results. The hashes are compared with what the openssl and base64
 * command line tools print, so those tools must be installed where the tests run.
 */
#include "ostrel/core/Base64Hasher.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/StringHelper.hpp"
#include "ostrel/testing/Command.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace OstrelIot;
using namespace OstrelIot::Testing;

TEST(StringHelper, ComparesWithoutRegardToCase) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Each character is folded on its own and must keep its length in bytes. That is why ß does
    // not equal SS, and why both forms of the small sigma equal the capital one.
    std::vector<Case> const cases = {
        {"abc", "ABC", true},
        {"abc", "abcd", false},
        {"", "", true},
        {"Integer", "INTEGER", true},
        {"grüße", "GRÜßE", true},  // ß has no upper case of the same length: kept
        {"straße", "STRASSE", false},
        {"ÿ", "Ÿ", true},  // Latin-1 to Latin Extended-A
        {"łódź", "ŁÓDŹ", true},
        {"ǆ", "Ǆ", true},
        {"σς", "ΣΣ", true},
        {"άλφα", "ΆΛΦΑ", true},
        {"привет", "ПРИВЕТ", true},
        {"ı", "I", false},                 // the dotless i would shrink by a byte
        {"a\xFF\xC3", "A\xFF\xC3", true},  // bytes that are not UTF-8 stay as they are
        {"a\xFF", "A\xFE", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(StringHelper::equalIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Swapped as well, because the result must not depend on which side holds the capitals.
        EXPECT_EQ(StringHelper::equalIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }

    struct Prefix {
        std::string text, prefix;
        bool starts;
    };
    // An empty prefix fits any text, and a text shorter than the prefix never fits.
    std::vector<Prefix> const prefixes = {
        {"TEXT(20)", "text", true}, {"text", "", true},     {"te", "text", false},
        {"Äpfel", "äp", true},      {"REAL", "int", false},
    };
    for (auto const& p : prefixes) EXPECT_EQ(StringHelper::startsWithIgnoreCase(p.text, p.prefix), p.starts) << p.text;
}

TEST(StringHelper, ConvertsBetweenUtf8AndUtf16OrUtf32) {
    struct Case {
        char const* what;
        std::string utf8;
        std::u16string utf16;
        std::u32string utf32;
    };
    // The strings with an embedded zero are built with an explicit length, since a plain literal
    // would end at the zero and the case would test only "a".
    std::vector<Case> const cases = {
        {"empty", "", u"", U""},
        {"ASCII", "Tank 1", u"Tank 1", U"Tank 1"},
        {"two-byte", "F\u00fcllstand", u"F\u00fcllstand", U"F\u00fcllstand"},
        {"three-byte", "\u20ac 5", u"\u20ac 5", U"\u20ac 5"},
        {"beyond the BMP: a surrogate pair", "\U0001F600!", u"\U0001F600!", U"\U0001F600!"},
        {"highest code point", "\U0010FFFF", u"\U0010FFFF", U"\U0010FFFF"},
        {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u32string(U"a\0b", 3)},
    };
    // Both directions are checked against literals and not against each other, so an error that
    // cancels itself out in a round trip is still found.
    for (auto const& c : cases) {
        EXPECT_EQ(StringHelper::utf16Converter.fromUtf8(c.utf8), c.utf16) << c.what;
        EXPECT_EQ(StringHelper::utf32Converter.fromUtf8(c.utf8), c.utf32) << c.what;
        EXPECT_EQ(StringHelper::utf16Converter.toUtf8(c.utf16), c.utf8) << c.what;
        EXPECT_EQ(StringHelper::utf32Converter.toUtf8(c.utf32), c.utf8) << c.what;
    }

    struct Invalid {
        char const* what;
        std::string text;
    };
    // Malformed input must throw and not be replaced or skipped, in contrast to the comparison
    // above, which lets such bytes through unchanged.
    for (auto const& c : std::vector<Invalid>{{"lone continuation byte", "a\x80"},
                                              {"truncated sequence", "\xE2\x82"},
                                              {"overlong slash", "\xC0\xAF"},
                                              {"encoded surrogate", "\xED\xA0\x80"},
                                              {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
                                              {"not UTF-8 at all", "\xFF"}}) {
        EXPECT_THROW(StringHelper::utf16Converter.fromUtf8(c.text), std::range_error) << c.what;
        EXPECT_THROW(StringHelper::utf32Converter.fromUtf8(c.text), std::range_error) << c.what;
    }
    // The three ways a surrogate can lack its partner: a high one at the end, a low one without a
    // high one before it, and a high one followed by an ordinary character.
    for (auto const& text : {std::u16string{u'a', char16_t(0xD800)}, std::u16string{char16_t(0xDC00), u'a'},
                             std::u16string{char16_t(0xD800), u'a'}}) {
        EXPECT_THROW(StringHelper::utf16Converter.toUtf8(text), std::range_error);
    }
    // A surrogate is no character of its own in UTF-32, and 0x110000 is the first value beyond the
    // Unicode range.
    for (auto const& text : {std::u32string{char32_t(0xD800)}, std::u32string{U'a', char32_t(0x110000)}}) {
        EXPECT_THROW(StringHelper::utf32Converter.toUtf8(text), std::range_error);
    }
}

TEST(QueryHelper, TakesTheFirstNonEmptyValueOfAParameter) {
    struct Case {
        std::string name, query;
        std::optional<std::string> value;
    };
    // The value is returned as it stands in the query, up to the next "&"; a further "=" belongs
    // to it. An empty value counts as none.
    std::vector<Case> const cases = {
        {"tagId", "a=1&tagId=2_5&b=3", "2_5"},
        {"tagId", "tagId=7", "7"},
        {"tagId", "a=1", std::nullopt},
        {"tagId", "tagId=&b=1", std::nullopt},
        {"tagId", "", std::nullopt},
        {"connection", "connection=PLC%201&x=1", "PLC%201"},  // not decoded
        {"id", "userid=5&id=6", "5"},                         // not anchored: the end of a longer name matches
        {"a.b", "axb=1&a.b=2", "2"},                          // the name is taken literally
        {"currentValues", "currentValues=true=1", "true=1"},
    };
    for (auto const& c : cases) EXPECT_EQ(QueryHelper::extractQueryParameter(c.name, c.query), c.value) << c.query;
    // A name that would be a broken regular expression is simply not found.
    EXPECT_EQ(QueryHelper::extractQueryParameter("(", "a=1"), std::nullopt);
}

TEST(Base64Hasher, MatchesTheOpensslTool) {
    TempDirectory dir;
    std::vector<std::string> const texts = {"", "password", "Pässwört €", std::string(1000, 'x'),
                                            std::string("nul\0inside", 10)};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto const file = dir / std::to_string(i);
        // The text goes through a file because one of them contains a zero byte, which a shell
        // argument cannot carry.
        writeTextFile(file, texts[i]);
        // Base64 turns every three bytes into four characters, with padding: the 32 bytes of
        // SHA-256 give 44 and the 20 bytes of SHA-1 give 28.
        for (auto [type, name, size] :
             {std::tuple{Base64HasherType::Sha256, "sha256", 44u}, std::tuple{Base64HasherType::Sha1, "sha1", 28u}}) {
            // With -binary the raw digest is encoded and not its hexadecimal text; -w0 keeps line
            // breaks out of the result.
            auto const expected =
                runCommand(std::string("openssl dgst -") + name + " -binary '" + file.string() + "' | base64 -w0");
            ASSERT_EQ(expected.exitCode, 0);
            auto const digest = Base64Hasher::hash(texts[i], type);
            EXPECT_EQ(digest, expected.output) << name << " of text " << i;
            EXPECT_EQ(digest.size(), size);
        }
    }
    // The well-known digest of empty input, as a fixed value that does not depend on the tools.
    EXPECT_EQ(Base64Hasher::hash("", Base64HasherType::Sha256), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    // A type outside the enum does not throw; it is treated as SHA-1.
    EXPECT_EQ(Base64Hasher::hash("abc", static_cast<Base64HasherType>(7)),
              Base64Hasher::hash("abc", Base64HasherType::Sha1));
}

TEST(Base64Hasher, PasswordDigestIsTheSaltedSha256OfTheOpensslTool) {
    for (std::string const password : {"", "admin", "pass word"}) {
        // The salt follows the password directly, with no separator, and printf adds no line end,
        // which would change the digest. The password sits inside single quotes, so the samples
        // must not contain one.
        auto const expected =
            runCommand("printf '%s' '" + password + "Vodurodove' | openssl dgst -sha256 -binary | base64 -w0");
        ASSERT_EQ(expected.exitCode, 0);
        EXPECT_EQ(Base64Hasher::saltAndHashPassword(password), expected.output) << password;
    }
}
