#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/DirectoryLocationStore.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/JsonBody.hpp"
#include "ostrel/core/Util.hpp"
#include "ostrel/testing/ExampleProject.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

using namespace OstrelIot;
using namespace OstrelIot::Testing;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> entriesOf(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(fs::path const& file) {
    struct stat s {};
    ::stat(file.c_str(), &s);
    return s.st_mode & 07777;
}

}  // namespace

TEST(FileHandling, WritesJsonIndentedByFourWithAFinalLineFeedCreatingFolders) {
    TempDirectory dir;
    FileHandling files;
    auto const file = dir / "a/b/config.json";
    files.writeJson({{"port", 16700}}, file);
    EXPECT_EQ(readTextFile(file), "{\n    \"port\": 16700\n}\n");
    EXPECT_EQ(files.readJson(file), (nlohmann::json{{"port", 16700}}));

    files.writeString(std::string("x\0y", 3), file);
    EXPECT_EQ(files.readBinaryAsString(file), std::string("x\0y", 3));
    EXPECT_EQ(entriesOf(dir / "a/b"), std::vector<std::string>{"config.json"}) << "no temporary file is left";
}

TEST(FileHandling, ReplacesAFileWholeKeepingItsModeAndRaisesWhenItCannot) {
    TempDirectory dir;
    FileHandling files;
    auto const file = dir / "users.json";
    files.writeJson(nlohmann::json::array({"old"}), file);
    ::chmod(file.c_str(), 0640);
    files.writeJson(nlohmann::json::array({"new"}), file);
    EXPECT_EQ(files.readJson(file), nlohmann::json::array({"new"}));
    EXPECT_EQ(modeOf(file), 0640u);

    // Nothing is touched when the value cannot be written: invalid UTF-8
    // fails while serialising, a folder in the way fails at the rename.
    EXPECT_THROW(files.writeJson(nlohmann::json::array({std::string("\xC3")}), file), nlohmann::json::type_error);
    EXPECT_EQ(files.readJson(file), nlohmann::json::array({"new"}));
    fs::create_directories(dir / "folder.json/inner");
    EXPECT_THROW(files.writeJson(nlohmann::json::object(), dir / "folder.json"), fs::filesystem_error);
    EXPECT_THROW(files.writeString("x", file / "below-a-file"), fs::filesystem_error);
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"folder.json", "users.json"}));
}

// A project comes from outside the program: a link in it must not carry a
// write of ours out of it (onto the global configuration, say). Links that
// stay inside the project, and links elsewhere, are written through.
TEST(FileHandling, ALinkInAProjectIsNotWrittenThroughWhenItLeadsOutOfTheProject) {
    TempHome home;
    TempDirectory elsewhere;
    DirectoryLocationStore::instance().restoreDefaults();
    auto const projects = DirectoryLocationStore::instance().getDirectoryLocation(OstrelIotDirectory::Projects);
    auto const plant = projects / "Plant";
    fs::create_directories(plant / "inside");
    fs::create_directories(projects / "Other");
    fs::create_directories(elsewhere / "folder");
    struct Case {
        char const* name;
        fs::path link;     // made a link to `target`
        fs::path target;   // where the link leads
        fs::path written;  // the path handed to the writer
        bool refused;
    };
    std::vector<Case> const cases{
        {"file out of the project", plant / "TagsRuntime.json", elsewhere / "global-configuration.json",
         plant / "TagsRuntime.json", true},
        {"file into another project", plant / "UserData.json", projects / "Other" / "UserData.json",
         plant / "UserData.json", true},
        {"relative link out", plant / "Relative.json", "../../outside.json", plant / "Relative.json", true},
        {"link to nothing yet, outside", plant / "Dangling.json", elsewhere / "new.json", plant / "Dangling.json",
         true},
        {"folder out of the project", plant / "driver-modbus", elsewhere / "folder",
         plant / "driver-modbus" / "configuration.json", true},
        {"file inside the project", plant / "DataLoggerConfigRuntime.json", plant / "inside" / "loggers.json",
         plant / "DataLoggerConfigRuntime.json", false},
        {"project folder linked inside the projects folder", projects / "Alias", plant,
         projects / "Alias" / "Alias.json", false},
        {"outside any project", elsewhere / "link.json", elsewhere / "target.json", elsewhere / "link.json", false},
    };
    FileHandling files;
    LogCapture log;
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto const resolvedTarget = entry.target.is_absolute() ? entry.target : entry.link.parent_path() / entry.target;
        if (entry.name != std::string("link to nothing yet, outside") && !fs::is_directory(resolvedTarget)) {
            writeTextFile(resolvedTarget, "before\n");
        }
        if (fs::is_directory(resolvedTarget)) {
            fs::create_directory_symlink(entry.target, entry.link);
        } else {
            fs::create_symlink(entry.target, entry.link);
        }
        log.clear();
        auto const finalTarget = fs::weakly_canonical(entry.written);
        if (entry.refused) {
            EXPECT_THROW(files.writeString("after\n", entry.written), fs::filesystem_error);
            EXPECT_EQ(log.count("system: Refused to replace " + entry.written.string() +
                                ": it is a link that leads out of the project folder"),
                      1u)
                << log.dump();
            EXPECT_TRUE(fs::is_symlink(entry.link)) << "the link stays";
            if (fs::exists(finalTarget)) {
                EXPECT_NE(readTextFile(finalTarget), "after\n");
            } else {
                EXPECT_FALSE(fs::exists(finalTarget));
            }
        } else {
            EXPECT_NO_THROW(files.writeString("after\n", entry.written));
            EXPECT_EQ(readTextFile(finalTarget), "after\n");
            EXPECT_FALSE(log.contains("Refused")) << log.dump();
        }
    }
    EXPECT_EQ(readTextFile(elsewhere / "global-configuration.json"), "before\n");
    EXPECT_FALSE(fs::exists(elsewhere / "new.json"));
    DirectoryLocationStore::instance().restoreDefaults();
}

// A file written in pieces is the pieces joined, whatever their sizes
// against the writer's buffer; a producer that fails half-way, after parts
// went to the disk, leaves the old file and no temporary one.
TEST(FileHandling, WritesStreamedPiecesWholeOrNotAtAll) {
    TempDirectory dir;
    FileHandling files;
    auto const file = dir / "a/runtime.json";
    std::string const large(200'000, 'L');
    std::string expected;
    files.writeStreamed(
        [&](auto const& write) {
            for (int i = 0; i < 20'000; ++i) {
                auto const piece = std::to_string(i) + ",";
                write(piece);
                expected += piece;
            }
            write(large);
            write("");
            write("end");
            expected += large + "end";
        },
        file, {});
    EXPECT_EQ(readTextFile(file), expected);

    struct Failed : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    EXPECT_THROW(files.writeStreamed(
                     [&](auto const& write) {
                         write(large);
                         write(large);
                         throw Failed("half-way");
                     },
                     file, {}),
                 Failed);
    EXPECT_EQ(readTextFile(file), expected);
    EXPECT_EQ(entriesOf(dir / "a"), std::vector<std::string>{"runtime.json"}) << "no temporary file is left";
}

// A file the program reads back within a bound is written within it: the
// write that would pass it raises FileTooLarge naming the file and the
// bound, and leaves the file as it was; a file at the bound is written, and
// read back within the same bound.
TEST(FileHandling, AFileReadBackWithinABoundIsNeverWrittenPastIt) {
    TempDirectory dir;
    FileHandling files;
    auto const file = dir / "a" / "Runtime.json";
    nlohmann::json const old = {"old"};
    files.writeJson(old, file);
    auto const text = [](std::size_t bytes) { return nlohmann::json::array({std::string(bytes, 't')}); };
    // ["tt…"] indented: "[\n    \"" and "\"\n]\n".
    auto const written = [](std::size_t bytes) { return bytes + 11; };
    struct Case {
        char const* what;
        std::function<void(std::size_t bytes, std::uintmax_t bound)> write;
    } const cases[] = {
        {"whole", [&](std::size_t bytes, std::uintmax_t bound) { writeJsonWithin(files, text(bytes), file, bound); }},
        {"streamed",
         [&](std::size_t bytes, std::uintmax_t bound) {
             writeStreamedWithin(
                 files,
                 [&](auto const& write) {
                     write("[\n    \"");
                     for (std::size_t i = 0; i < bytes; ++i) write("t");
                     write("\"\n]\n");
                 },
                 file, bound);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        files.writeJson(old, file);
        try {
            c.write(1000, written(999));
            ADD_FAILURE() << "written past its bound";
        } catch (FileTooLarge const& error) {
            EXPECT_THAT(error.what(), testing::StartsWith(R"("Runtime.json" would take )"));
            EXPECT_THAT(error.what(), testing::HasSubstr("1010"));
        }
        EXPECT_EQ(files.readJson(file), old);
        EXPECT_EQ(entriesOf(dir / "a"), std::vector<std::string>{"Runtime.json"}) << "no temporary file is left";

        c.write(1000, written(1000));
        EXPECT_EQ(fs::file_size(file), written(1000));
        EXPECT_EQ(readJsonWithin(files, file, written(1000)), text(1000));
    }
}

// A file within its bound of text may still become a tree of many times its
// bytes: one of small objects ({"a":1,"b":[0]}, some twenty times their
// text) is refused with FileTooLarge naming it, once its tree passes
// MAX_JSON_FILE_TREE_BYTES, and the process holds no more than that (and a
// few MB of its own) meanwhile. A plant's largest file, the tags of 10,000
// tags, is read whole.
TEST(FileHandling, AFileWhoseTreeWouldPassItsBoundIsRefusedHoldingNoMoreThanTheBound) {
    TempDirectory dir;
    FileHandling files;
    constexpr double MiB = 1024 * 1024;
    auto const fat = dir / "Fat.json";
    {
        // 8 MiB: some 170 MB of tree.
        std::string text = R"({"pad":[)";
        for (int i = 0; i < 8 * 1024 * 1024 / 16; ++i) text += R"({"a":1,"b":[0]},)";
        text += "0]}";
        writeTextFile(fat, text);
    }
    // The peak from here on.
    resetResidentPeak();
    auto const before = statusMegabytes("VmRSS:");
    try {
        readJsonWithin(files, fat, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
        ADD_FAILURE() << "read whole";
    } catch (FileTooLarge const& error) {
        EXPECT_THAT(error.what(), testing::StartsWith(fmt::format(
                                      R"("Fat.json" of {} bytes would take more than {} bytes of memory once read)",
                                      fs::file_size(fat), MAX_JSON_FILE_TREE_BYTES)));
    }
    if (HEAP_FIGURES) {
        EXPECT_LE(statusMegabytes("VmHWM:") - before, MAX_JSON_FILE_TREE_BYTES / MiB + 16);
    }

    auto const tags = dir / "Tags.json";
    writeTextFile(tags, plantTags(10'000).dump(4));
    EXPECT_EQ(readJsonWithin(files, tags, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES).at("Tags").size(), 10'000u);
}

// The writers' side of the tree's bound: a file within its bytes that its
// reader would refuse at the next start, for its tree (a million empty
// objects: 8 MB of text, more than 64 MiB of tree), for one element's tree
// where it is read one element at a time, or for its nesting, is not
// written: FileTooLarge names it and what it would take, and the old file
// stays. The same million read one element at a time is written and read
// back; so is a plant's largest file, read whole.
TEST(FileHandling, AFileItsReaderWouldRefuseIsNotWrittenThoughWithinItsBytes) {
    TempDirectory dir;
    FileHandling files;
    auto const file = dir / "Runtime.json";
    nlohmann::json const old = {"old"};
    auto const empties = [](auto const& write) {
        for (int i = 0; i < 1'000'000; ++i) write("    {},\n");
        write("    {}\n");
    };
    auto const many = [&](auto const& write) {
        write("[\n");
        empties(write);
        write("]\n");
    };
    auto const oneOfMany = [&](auto const& write) {
        write("[\n[\n");
        empties(write);
        write("]\n]\n");
    };
    auto const deep = [](auto const& write) {
        for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) write("[");
        for (std::size_t i = 0; i <= MAX_JSON_DEPTH; ++i) write("]");
    };
    auto const whole = [&](auto const& produce, JsonRead read) {
        std::string text;
        produce([&text](std::string_view piece) { text += piece; });
        writeJsonWithin(files, nlohmann::json::parse(text), file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES, read);
    };
    auto const streamed = [&](auto const& produce, JsonRead read) {
        writeStreamedWithin(files, produce, file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES, read);
    };
    auto const tree = fmt::format("more than {} bytes of memory once read", MAX_JSON_FILE_TREE_BYTES);
    auto const element =
        fmt::format("more than {} bytes of memory for one of its elements once read", MAX_JSON_FILE_TREE_BYTES);
    struct Case {
        char const* what;
        std::function<void()> write;
        std::string refusal;
    } const cases[] = {
        {"many small values, whole", [&] { whole(many, JsonRead::Whole); }, tree},
        {"many small values, streamed", [&] { streamed(many, JsonRead::Whole); }, tree},
        {"an element of many, whole", [&] { whole(oneOfMany, JsonRead::ElementByElement); }, element},
        {"an element of many, streamed", [&] { streamed(oneOfMany, JsonRead::ElementByElement); }, element},
        {"nested, whole", [&] { whole(deep, JsonRead::ElementByElement); }, "more than 64 levels of nesting"},
        {"nested, streamed", [&] { streamed(deep, JsonRead::Whole); }, "more than 64 levels of nesting"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        files.writeJson(old, file);
        try {
            c.write();
            ADD_FAILURE() << "written";
        } catch (FileTooLarge const& error) {
            EXPECT_EQ(error.what(),
                      R"("Runtime.json" would take )" + c.refusal + ": the most it is read with at a start");
        }
        EXPECT_EQ(files.readJson(file), old);
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"Runtime.json"}) << "no temporary file is left";
    }

    streamed(many, JsonRead::ElementByElement);
    std::size_t elements = 0;
    auto const rest = readJsonElementsWithin(files, file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES,
                                             [&elements](nlohmann::json&& value) { elements += value.empty(); });
    EXPECT_TRUE(rest.is_discarded());
    EXPECT_EQ(elements, 1'000'001u);
    EXPECT_THROW(readJsonWithin(files, file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES), FileTooLarge);

    writeJsonWithin(files, plantTags(10'000), file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES);
    EXPECT_EQ(readJsonWithin(files, file, ProjectFileBounds::MAX_DEFINITION_FILE_BYTES).at("Tags").size(), 10'000u);
}

TEST(FileHandling, ReadsMissingFilesAsEmptyTextButNotAsJson) {
    TempDirectory dir;
    FileHandling files;
    EXPECT_EQ(files.readString(dir / "missing"), "");
    EXPECT_EQ(files.readBinaryAsString(dir / "missing"), "");
    EXPECT_THROW(files.readJson(dir / "missing"), nlohmann::json::parse_error);
    writeTextFile(dir / "empty.json", "");
    EXPECT_THROW(files.readJson(dir / "empty.json"), nlohmann::json::parse_error);
    EXPECT_FALSE(files.exists(dir / "missing"));
    EXPECT_FALSE(files.openFileStream(dir / "missing", std::ios::in).is_open());
}

TEST(FileHandling, WritesBytesThroughAnOpenStreamAndDeletesTrees) {
    TempDirectory dir;
    FileHandling files;
    auto const file = dir / "upload/part.bin";
    fs::create_directories(file.parent_path());
    {
        auto stream = files.openFileStream(file, std::ios::out | std::ios::binary | std::ios::trunc);
        files.writeStringToFilestream(stream, "ab");
        std::uint8_t const raw[] = {0, 'c'};
        files.writeByteSpanToFilestream(stream, raw);
        files.writeByteVectorToFilestream(stream, {'d'});
    }
    EXPECT_EQ(files.readBinaryAsString(file), std::string("ab\0cd", 5));
    files.deleteFile(dir / "upload");
    EXPECT_FALSE(files.exists(dir / "upload"));
    files.deleteFile(dir / "upload");  // missing: no error
}

TEST(DirectoryHandling, CreatesDeletesAndListsFolders) {
    TempDirectory dir;
    DirectoryHandling folders;
    folders.createDir(dir / "a/b");
    folders.createDir(dir / "a/b");
    EXPECT_TRUE(folders.existDir(dir / "a/b"));
    writeTextFile(dir / "a/file", "x");
    fs::create_directory_symlink(dir / "a/b", dir / "a/link");

    auto listed = folders.getDirs(dir / "a");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<fs::path>{dir / "a/b", dir / "a/link"}));

    auto message = [](auto&& call) {
        try {
            call();
        } catch (std::runtime_error const& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { folders.createDir(dir / "a/file"); }), "path exists and is not a directory");
    EXPECT_EQ(message([&] { folders.deleteDir(dir / "a/file", true); }), "path is not a directory");
    EXPECT_EQ(message([&] { folders.getDirs(dir / "a/file"); }), "path is not a directory");
    EXPECT_EQ(message([&] { folders.getDirs(dir / "none"); }), "path does not exists");
    EXPECT_EQ(message([&] { folders.deleteDir(dir / "none", false); }), "no error");
    EXPECT_THROW(folders.deleteDir(dir / "a", false), fs::filesystem_error) << "not empty";

    folders.deleteDir(dir / "a", true);
    EXPECT_FALSE(folders.existDir(dir / "a"));
}

TEST(Util, PathTextEndsAtTheFirstZeroByte) {
    EXPECT_EQ(Util::pathToUtf8String(fs::path("/srv/ö.json")), "/srv/ö.json");
    EXPECT_EQ(Util::pathToUtf8String(fs::path(std::string("a\0b", 3))), "a");
}
