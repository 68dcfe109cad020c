// The tag id, tag type, query and build version scanners against the regular
// expressions they replaced. The expressions stay here as the reference: on
// short texts they are safe, and every case must come out as they decide.

#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryHelper.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/ProjectHelper.hpp"
#include "ostrel/core/QueryHelper.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

using Split = std::pair<std::string, std::uint32_t>;

std::size_t const MEGABYTE = 1024 * 1024;

// The name part is greedy and takes underscores and digits too, so the last underscore is the one
// that splits: "2_17_3" gives "2_17" and 3.
std::optional<Split> oldUniqueTagIdToTagId(std::string const& id) {
    static std::regex const pattern(R"(^([\w\d_-]+)_(\d+)$)");
    std::smatch match;
    if (!std::regex_match(id, match, pattern)) return std::nullopt;
    std::uint64_t index = 0;
    auto const digits = match[2].str();
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Two limits are needed: from_chars reports numbers beyond 64 bits, while 4294967296 still
    // fits there and is caught by the comparison with the 32-bit maximum. Leading zeros do no
    // harm.
    if (error != std::errc() || index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return Split{match[1].str(), static_cast<std::uint32_t>(index)};
}

// Turns the exception into an empty optional so that both versions can be compared directly. The
// message is checked on the way; an exception of another type would escape and fail the test.
std::optional<Split> newUniqueTagIdToTagId(std::string const& id) {
    try {
        return TagHelper::uniqueTagIdToTagId(id);
    } catch (std::runtime_error const& error) {
        // The message ends at a zero byte of the id.
        EXPECT_STREQ(error.what(), ("Not a valid uniqueTagId: " + id).c_str());
        return std::nullopt;
    }
}

std::optional<TagType> oldGetTagType(std::string const& id) {
    // The dot does not match a line feed or carriage return, so an id with one after the
    // underscore is refused. Nothing at all after the underscore is fine.
    static std::regex const pattern("^[123]_.*");
    if (!std::regex_match(id, pattern)) return std::nullopt;
    // The enum values equal the digits: '3' becomes 3, which is TagType::String.
    return static_cast<TagType>(id.front() - '0');
}

std::optional<TagType> newGetTagType(std::string const& id) {
    try {
        return TagHelper::getTagType(id);
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), ("Not a valid TagId: " + id).c_str());
        return std::nullopt;
    }
}

// The old helper took the name as an expression; for the names of our
// routes (letters only) that is the literal name.
std::optional<std::string> oldExtractQueryParameter(std::string const& name, std::string const& query) {
    // At least one character must follow the equals sign, so an empty value lets the search move
    // on: "tagId=&tagId=2" gives "2". Nothing ties the name to the start of a parameter, so "id"
    // is also found at the end of "userid".
    std::regex const parameter(name + "=([^&]+)");
    std::smatch match;
    if (!std::regex_search(query, match, parameter)) return std::nullopt;
    return match[1].str();
}

std::string oldBuildVersion(std::string const& text) {
    static std::regex const buildVersion(R"(buildVersion: '(\d+\.\d+\.\d+))");
    std::smatch match;
    if (std::regex_search(text, match, buildVersion) && match[1].matched) return match[1].str();
    return {};
}

// Shows control characters and other unprintable bytes as escapes; written raw, they would be hard
// to tell apart in a failure message.
std::string printable(std::string const& text) { return ::testing::PrintToString(text); }

}  // namespace

TEST(TextScanners, UniqueTagIdsSplitAsTheOldExpression) {
    // Covers the places where a hand-written scanner could easily differ: names made only of
    // underscores ("__1" is "_" and 1), an empty name ("_5" is refused), signs and blanks before
    // the number, bytes outside ASCII, embedded zeros, and numbers on both sides of the 32-bit and
    // 64-bit limits.
    std::vector<std::string> const ids = {
        "2_17_3",
        "a-b_c_0",
        "2_17",
        "uuid-4f0e-9a_12",
        "A-Z_09_9",
        "1_2_3_4_5",
        "a_1",
        "x_0",
        "-_1",
        "a-_0",
        "--_7",
        "a__1",
        "__1",
        "___1",
        "_1_2",
        "",
        "_",
        "__",
        "-",
        "a",
        "1",
        "_5",
        "2_17_",
        "a_1_",
        "nounderscore",
        "a_x",
        "a_1a",
        "a_1a_",
        "a_-1",
        "a_+1",
        "a b_3",
        "a_ 3",
        "a_3 ",
        " a_3",
        "a_12x",
        "2_17_3\n",
        "2_17\n_3",
        "a\r_1",
        "ä_1",
        "a_\xD9\xA1",
        "\xC3_1",
        "a.b_1",
        "a$_1",
        "a/b_1",
        "a\\b_1",
        "a\tb_1",
        std::string("a\0b_1", 5),
        std::string("a_1\0", 4),
        "2_17_4294967295",
        "2_17_4294967296",
        "2_17_18446744073709551615",
        "2_17_18446744073709551616",
        "2_17_00000000000000000000007",
        "2_17_0000000000000000000000000000000000000000",
    };
    for (auto const& id : ids) {
        EXPECT_EQ(newUniqueTagIdToTagId(id), oldUniqueTagIdToTagId(id)) << printable(id);
    }
}

TEST(TextScanners, TagTypesAreReadAsTheOldExpression) {
    // The underscore must be the second character, so "33_1" and "3x" are refused, and line breaks
    // are tried before, inside and after the id.
    std::vector<std::string> const ids = {
        "1_4",  "2_",   "3_12", "1_",   "3_ä",   "2__", "1_\t", "3_a b", "2_-",  "1_1_1",  std::string("3_\0x", 4),
        "4_12", "0_1",  "3x",   "",     "3",     "_3",  "_",    "3_1\n", "3_\r", "3_a\nb", "\n3_1",
        " 3_1", "33_1", "١_1",  "+1_1", "3\n_1",
    };
    for (auto const& id : ids) EXPECT_EQ(newGetTagType(id), oldGetTagType(id)) << printable(id);
}

TEST(TextScanners, QueryParametersAreFoundAsTheOldExpression) {
    // Letters only, because the reference builds its expression from the name. "id" and "a" are
    // there to be found at the end of longer names, as in "userid" and "aa".
    std::vector<std::string> const names = {"tagId", "id", "a", "connection"};
    std::vector<std::string> const queries = {
        "a=1&tagId=2_5&b=3",
        "tagId=7",
        "a=1",
        "tagId=&b=1",
        "",
        "tagId",
        "tagId=",
        "tagId=&tagId=2",
        "tagId=&&tagId=&x",
        "xtagId=1&tagId=2",
        "userid=5&id=6",
        "tagId==",
        "tagId=a=b&c",
        "&&tagId=%20&",
        "tagId=\n",
        "TAGID=1",
        "tagIdtagId=5",
        "tagId=tagId=1",
        "a=&a=&a=3",
        "aa=1",
        "connection=PLC%201&x=1",
        "tagId=ä&",
        "=1&tagId",
        "tagId=1&tagId=2",
    };
    for (auto const& name : names) {
        // Every name is tried with every query, so most pairs also check that nothing is found by
        // mistake.
        for (auto const& query : queries) {
            EXPECT_EQ(QueryHelper::extractQueryParameter(name, query), oldExtractQueryParameter(name, query))
                << name << " in " << printable(query);
        }
    }
}

TEST(TextScanners, TheNameOfAQueryParameterIsTakenLiterally) {
    // The old helper built an expression from the name: "a.b" matched "axb"
    // and "(" threw std::regex_error.
    EXPECT_EQ(QueryHelper::extractQueryParameter("a.b", "axb=1&a.b=2"), "2");
    EXPECT_EQ(QueryHelper::extractQueryParameter("(", "a=1&(=2"), "2");
    EXPECT_EQ(QueryHelper::extractQueryParameter("(", "a=1"), std::nullopt);
    // The plus sign is no repetition here: "aa=1" does not contain the text "a+=".
    EXPECT_EQ(QueryHelper::extractQueryParameter("a+", "aa=1"), std::nullopt);
}

TEST(TextScanners, MegabyteInputsAnswerAsTheOldExpressionWould) {
    std::string const letters(MEGABYTE, 'a');

    // Tag ids: the old expression overflowed the stack on such texts.
    EXPECT_EQ(newUniqueTagIdToTagId(letters + "_5"), (Split{letters, 5}));
    // The length of the number is no reason to refuse it, only its value: a megabyte of zeros
    // before 42 is still 42.
    EXPECT_EQ(newUniqueTagIdToTagId("a_" + std::string(MEGABYTE, '0') + "42"), (Split{"a", 42}));
    // Only the last underscore separates; the MEGABYTE - 1 before it are the name.
    EXPECT_EQ(newUniqueTagIdToTagId(std::string(MEGABYTE, '_') + "1"), (Split{std::string(MEGABYTE - 1, '_'), 1}));
    EXPECT_EQ(newUniqueTagIdToTagId(letters), std::nullopt);
    // The blank, which no name may contain, stands right before the separator, after a megabyte of
    // valid characters.
    EXPECT_EQ(newUniqueTagIdToTagId(letters + " _1"), std::nullopt);
    EXPECT_EQ(newUniqueTagIdToTagId("a_" + std::string(MEGABYTE, '9')), std::nullopt) << "index too large";
    EXPECT_EQ(newUniqueTagIdToTagId(std::string(MEGABYTE, '\xFF') + "_1"), std::nullopt);

    // Tag types.
    EXPECT_EQ(newGetTagType("3_" + letters), TagType::String);
    // The line feed is the very last character, so the type can be given only after the whole id
    // has been looked at.
    EXPECT_EQ(newGetTagType("1_" + letters + "\n"), std::nullopt);
    EXPECT_EQ(newGetTagType("4_" + letters), std::nullopt);

    // Query parameters.
    EXPECT_EQ(QueryHelper::extractQueryParameter("tagId", "a=1&tagId=" + letters + "&b=2"), letters);
    std::string emptyValues;
    for (std::size_t i = 0; emptyValues.size() < MEGABYTE; ++i) emptyValues += "tagId=&";
    // Each "tagId=&" is a hit with an empty value, so the scanner has to pass close to 150000 of
    // them before it can answer that there is none.
    EXPECT_EQ(QueryHelper::extractQueryParameter("tagId", emptyValues), std::nullopt);
    // The same run, with the one usable value at its very end.
    EXPECT_EQ(QueryHelper::extractQueryParameter("tagId", emptyValues + "tagId=7"), "7");
    EXPECT_EQ(QueryHelper::extractQueryParameter("tagId", std::string(MEGABYTE, '&')), std::nullopt);
    // The name fits the last "a" before the equals sign, after a megabyte of positions where
    // another "a" follows it.
    EXPECT_EQ(QueryHelper::extractQueryParameter("a", letters + "=1"), "1");
}

TEST(TextScanners, BuildVersionsAreFoundAsTheOldExpression) {
    TempHome home;
    ProjectHelper projects(std::make_unique<FileHandling>(), std::make_unique<DirectoryHandling>(),
                           std::make_unique<DirectoryHelper>());
    // The project is chosen before its directory is asked for below, since that path depends on
    // the current project.
    projects.setCurrentProject("p1");
    auto const info = projects.getCurrentProjectDirectory() / ProjectHelper::PROJECT_INFO_FILE_PATH;

    // Near misses around the three numbers: a missing or doubled dot, the wrong quote, a second
    // blank, another case, a digit outside ASCII. Where a first hit fails, a later complete one
    // has to be found.
    std::vector<std::string> const texts = {
        "var config = { buildVersion: '1.4.12', name: 'x' };",
        "buildVersion: '2.3.11-rc1'",
        "buildVersion: \"2.3.11\"",
        "buildVersion: '2.3'",
        "buildVersion: '2.3.'",
        "buildVersion: '.2.3.4'",
        "buildVersion: '1..2.3'",
        "buildVersion: 'x' buildVersion: '7.8.9'",
        "buildVersion: '1.2' then buildVersion: '3.4.5.6'",
        "buildVersion: buildVersion: '0.0.0'",
        "buildVersion:  '1.2.3'",
        "BuildVersion: '1.2.3'",
        "buildVersion: '١.2.3'",
        "buildVersion: '0001.02.3x'",
        "buildVersion: '1.2.3",
        "",
    };
    for (auto const& text : texts) {
        writeTextFile(info, text);
        // The same file is rewritten for each text, so the version must be read anew on every
        // call; a remembered one would fail here.
        EXPECT_EQ(projects.getCurrentProjectVersion(), oldBuildVersion(text)) << printable(text);
    }

    // As long as the file may be: the scanner walks it without recursion.
    auto const fileBytes = ProjectFileBounds::MAX_PICTURE_LIST_BYTES;
    // Three such runs stay 48 bytes or more below the limit, while the fixed text around them, the
    // name with its quote, two dots and the closing quote, needs only 18. The file thus comes
    // close to the limit without passing it.
    std::string const digits(fileBytes / 3 - 16, '7');
    writeTextFile(info, "buildVersion: '" + digits + "." + digits + "." + digits + "'");
    EXPECT_EQ(projects.getCurrentProjectVersion(), digits + "." + digits + "." + digits);
    // Two numbers are not enough, however long they are, and the answer is an empty text.
    writeTextFile(info, "buildVersion: '" + digits + "." + digits + "'");
    EXPECT_EQ(projects.getCurrentProjectVersion(), "");
    std::string repeated;
    while (repeated.size() + 64 < fileBytes) repeated += "buildVersion: '1.";
    // Each repeat breaks off after "1." where the next name begins, so the scanner must start
    // again many times. The 64 bytes kept free in the loop leave room for the last repeat of 17
    // bytes and for this version of 21.
    writeTextFile(info, repeated + "buildVersion: '4.5.6'");
    EXPECT_EQ(projects.getCurrentProjectVersion(), "4.5.6");
}
