/*
 * Checks how picture names are loaded from a project's RorEdur folder, as JSON from config.json
 * and as script text from config.js. The tests write a file, load it into a names object and look
 * names up by number, where an empty string means the number is unknown. A LogCapture created
 * before the load shows whether a bad list was reported. Between them they cover malformed
 * entries, numbers outside int, oversized, missing and unreadable files, and very long lines.
 */
#include "ostrel/script-engine/PictureNames.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace OstrelIot;
using OstrelIot::Scripter::Testing::FixedProjectHelper;
using OstrelIot::Testing::LogCapture;
using OstrelIot::Testing::TempDirectory;
using OstrelIot::Testing::writeTextFile;

namespace {

struct PictureNamesFixture : testing::Test {
    // Names selects the reader and file must be the name that reader opens. Empty text writes
    // nothing, which is how a test gets a missing file; a file from an earlier load in the same
    // test would still be there, as temp lasts for the whole test.
    template <class Names>
    Names load(std::string const& file, std::string const& text) {
        if (!text.empty()) writeTextFile(temp.path() / "RorEdur" / file, text);
        Names names;
        names.loadPictureNames(std::make_shared<FixedProjectHelper>(temp.path()), std::make_shared<FileHandling>());
        return names;
    }
    TempDirectory temp;
};

TEST_F(PictureNamesFixture, JsonPictureLists) {
    struct Case {
        std::string json;
        std::map<int, std::string> names;  // number to the name looked up
        bool logged;
    };
    // Fractions are cut toward zero: 2.7 becomes 2, and -2147483648.5 becomes the lowest int,
    // which still fits. A repeated name keeps only its last number, so 1 is forgotten once Main
    // has 5. The refused numbers are looked up where a careless conversion would put them:
    // 4294967297 is 2^32 + 1, whose low 32 bits give 1, and -2147483649 would wrap to 2147483647.
    // An empty array or object is accepted silently, but an object with other keys and no list is
    // logged.
    Case const cases[] = {
        {R"({"pictures": [{"name": "Main", "number": 1}, {"name": "Trend", "number": 2.7, "x": 0}]})",
         {{1, "Main"}, {2, "Trend"}, {3, ""}},
         false},
        {R"({"pictures": [{"name": "Main", "number": 1}, {"name": "Main", "number": 5}]})",
         {{1, ""}, {5, "Main"}},
         false},
        {R"({"other": 1})", {{1, ""}}, true},
        {R"({"pictures": 5})", {{5, ""}}, true},
        {R"({"pictures": [{"name": "A", "number": 1}, {"name": "B", "number": 2}, {"name": "C"}]})",
         {{1, "A"}, {2, "B"}},
         true},
        {R"({"pictures": [{"name": 4, "number": 4}]})", {{4, ""}}, true},
        // A number past 32 bits is refused, not cut to its low bits: the
        // pictures before it stay, as after any error of the list.
        {R"({"pictures": [{"name": "A", "number": 2}, {"name": "B", "number": 4294967297}]})",
         {{2, "A"}, {1, ""}},
         true},
        {R"({"pictures": [{"name": "C", "number": -2147483649}]})", {{2147483647, ""}}, true},
        {R"({"pictures": [{"name": "D", "number": 1e300}]})", {{2147483647, ""}}, true},
        {R"({"pictures": [{"name": "E", "number": -2147483648.5}]})", {{-2147483647 - 1, "E"}}, false},
        {"[]", {{1, ""}}, false},
        {"{}", {{1, ""}}, false},
    };
    for (auto const& c : cases) {
        // A new capture for each case keeps one case's error line from satisfying the next.
        LogCapture log;
        auto const names = load<PictureNamesJson>("config.json", c.json);
        for (auto const& [number, name] : c.names) EXPECT_EQ(names.getPictureName(number), name) << c.json;
        EXPECT_EQ(log.contains("global: config.json pictures array error "), c.logged) << c.json << log.dump();
    }
}

// The picture list is read whole, and its tree takes several times its
// bytes: a list past its bound is refused unread, with a line naming it, and
// the scripts run without picture names. One at its bound is read.
TEST_F(PictureNamesFixture, AListPastItsBoundIsRefusedUnread) {
    auto const bound = ProjectFileBounds::MAX_PICTURE_LIST_BYTES;
    auto const past = "takes " + std::to_string(bound + 1) + " bytes, at most " + std::to_string(bound);
    // Trailing spaces change the size and not the content, so the size alone decides between
    // refusal and success.
    auto const padded = [](std::string text, std::size_t bytes) {
        text.resize(bytes, ' ');
        return text;
    };
    std::string const json = R"({"pictures": [{"name": "Main", "number": 1}]})";
    std::string const script = "pictures: [{name: 'Main', number: 1}]";
    {
        LogCapture log;
        EXPECT_EQ(load<PictureNamesJson>("config.json", padded(json, bound + 1)).getPictureName(1), "");
        EXPECT_TRUE(log.contains("\"config.json\" " + past)) << log.dump();
    }
    {
        LogCapture log;
        EXPECT_EQ(load<PictureNames>("config.js", padded(script, bound + 1)).getPictureName(1), "");
        EXPECT_TRUE(log.contains("config.js\" " + past)) << log.dump();
    }
    // The same content one byte shorter loads, which pins the bound as inclusive.
    EXPECT_EQ(load<PictureNamesJson>("config.json", padded(json, bound)).getPictureName(1), "Main");
    EXPECT_EQ(load<PictureNames>("config.js", padded(script, bound)).getPictureName(1), "Main");
}

TEST_F(PictureNamesFixture, MissingFilesGiveNoPictures) {
    LogCapture log;
    EXPECT_EQ(load<PictureNamesJson>("config.json", "").getPictureName(1), "");
    EXPECT_EQ(load<PictureNames>("config.js", "").getPictureName(1), "");
    // A missing file is a normal state and logs nothing, unlike one that exists but cannot be
    // read.
    EXPECT_TRUE(log.lines().empty());
}

// The visualisation's file is not the scripts': one that cannot be read or
// is no JSON costs the scripts their picture names, with one error line.
TEST_F(PictureNamesFixture, AnUnreadablePictureListGivesNoPicturesAndOneLine) {
    struct Case {
        std::string what;
        // Receives the full path of config.json; the folder case creates a directory under that
        // very name.
        std::function<void(std::filesystem::path const&)> make;
    };
    Case const cases[] = {
        {"no JSON", [](auto const& file) { writeTextFile(file, "{\"pictures\": [{\"name\": \"Main\", "); }},
        {"not UTF-8",
         [](auto const& file) { writeTextFile(file, "{\"pictures\": [{\"name\": \"\xff\", \"number\": 1}]}"); }},
        {"a folder", [](auto const& file) { std::filesystem::create_directories(file / "inside"); }},
    };
    for (auto const& c : cases) {
        // Each case needs its own project, since a folder left at config.json would block writing
        // a file there.
        TempDirectory project;
        c.make(project.path() / "RorEdur" / "config.json");
        LogCapture log;
        PictureNamesJson names;
        EXPECT_NO_THROW(names.loadPictureNames(std::make_shared<FixedProjectHelper>(project.path()),
                                               std::make_shared<FileHandling>()))
            << c.what;
        EXPECT_EQ(names.getPictureName(1), "") << c.what;
        EXPECT_EQ(log.count("scripts run without picture names"), 1u) << c.what << log.dump();
    }
}

TEST_F(PictureNamesFixture, ScriptPictureLists) {
    // Trend shows that a key between name and number is tolerated. Split has a line break between
    // the two and gives no name, and Later belongs to another list after the closing bracket.
    auto const names = load<PictureNames>("config.js",
                                          "var config = {\n  version: '1',\n"
                                          "  pictures: [{name: 'Main', number: 1}, {name: 'Trend', other: 'x', number: "
                                          "2}, {name: 'Big', number: 99999999999},\n"
                                          "  {name: 'Split',\n number: 4}],\n"
                                          "  after: [{name: 'Later', number: 5}]\n};\n");
    EXPECT_EQ(names.getPictureName(1), "Main");
    EXPECT_EQ(names.getPictureName(2), "Trend");
    EXPECT_EQ(names.getPictureName(4), "");
    EXPECT_EQ(names.getPictureName(5), "");
    // The extraction needs no loaded file. It returns the text from "pictures: [" to the first
    // closing bracket, or nothing if either is missing.
    PictureNames bare;
    EXPECT_EQ(bare.getPicturesArray("no list here"), "");
    EXPECT_EQ(bare.getPicturesArray("pictures: [{name: 'A', number: 1}"), "");
    EXPECT_EQ(bare.getPicturesArray("x pictures: [a] ]"), "pictures: [a]");
}

TEST_F(PictureNamesFixture, ALongLineIsReadWithoutRecursion) {
    std::string line = "pictures: [";
    for (int i = 0; i < 5000; ++i) line += "{name: 'P" + std::to_string(i) + "', number: " + std::to_string(i) + "}, ";
    // The last entry opens a quote that stays unclosed for 200,000 characters, so a matcher
    // recursing per character could exhaust the stack. The whole line is about 353 KB and has to
    // stay within the picture list bound to be read at all.
    line += "{name: '" + std::string(200'000, 'x') + "]";
    auto const names = load<PictureNames>("config.js", line);
    // P4999 is the last complete entry, so finding it shows the scan got through all 5000.
    EXPECT_EQ(names.getPictureName(4999), "P4999");
}

}  // namespace
