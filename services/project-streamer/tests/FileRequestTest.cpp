// The upload stream's parser, the project name of an upload and the
// discovery reply, without sockets.
#include "FileRequest.hpp"
#include "ProjectInstaller.hpp"
#include "ScanServer.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/DirectoryHandling.hpp"
#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/LogText.hpp"
#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/Gate.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

#include <algorithm>
#include <functional>
#include <future>

using namespace OstrelIot;
using namespace OstrelIot::ProjectStreamer;
using OstrelIot::Testing::readTextFile;
using OstrelIot::Testing::TempDirectory;
using OstrelIot::Testing::writeTextFile;
namespace fs = std::filesystem;

namespace {

// Builds one file header as the client sends it: the name from byte 0, zeros after it, then the
// size and the last-file flag at their offsets. The name must fit into FILE_HEADER_SIZE, as the
// copy does not check it.
std::vector<std::uint8_t> header(std::string const& name, std::uint64_t size, std::uint8_t flag) {
    std::vector<std::uint8_t> bytes(FILE_HEADER_SIZE, 0);
    std::copy(name.begin(), name.end(), bytes.begin());
    // Lowest byte first: a size of 258 becomes 2, 1 and six zeros.
    for (int i = 0; i < 8; ++i) bytes[SIZE_OFFSET + i] = static_cast<std::uint8_t>(size >> (8 * i));
    bytes[LAST_FILE_OFFSET] = flag;
    return bytes;
}

// Real files, except that "huge.bin" goes to /dev/null: a file of more than
// 4 GiB passes through without taking the disk.
class DiscardingHugeFiles : public IFileHandling {
public:
    void writeJson(nlohmann::json const& json, fs::path const& path) const override { real.writeJson(json, path); }
    nlohmann::json readJson(fs::path const& path) const override { return real.readJson(path); }
    void writeString(std::string const& text, fs::path const& path) const override { real.writeString(text, path); }
    std::string readString(fs::path const& path) const override { return real.readString(path); }
    std::string readBinaryAsString(fs::path const& path) const override { return real.readBinaryAsString(path); }
    void deleteFile(fs::path const& path) const override { real.deleteFile(path); }
    bool exists(fs::path const& path) const override { return real.exists(path); }
    std::fstream openFileStream(fs::path const& path, std::ios_base::openmode mode) const override {
        // Chosen by the last part of the path, so "x/huge.bin" in a folder is redirected as well.
        return real.openFileStream(path.filename() == "huge.bin" ? fs::path("/dev/null") : path, mode);
    }
    void writeStringToFilestream(std::fstream& stream, std::string const& text) const override {
        real.writeStringToFilestream(stream, text);
    }
    void writeByteSpanToFilestream(std::fstream& stream, std::span<std::uint8_t const> bytes) const override {
        // Only this way of writing is counted, so a test that compares the total relies on the
        // parser handing its content over as spans.
        written += bytes.size();
        real.writeByteSpanToFilestream(stream, bytes);
    }
    void writeByteVectorToFilestream(std::fstream& stream, std::vector<std::uint8_t> const& bytes) const override {
        real.writeByteVectorToFilestream(stream, bytes);
    }
    // Mutable because the interface's methods are const.
    mutable std::uint64_t written = 0;

private:
    FileHandling real;
};

}  // namespace

// Both kinds of slash separate parts. Dots are refused only where they make up a whole part, so
// "a..b/..c" passes while "./x" and ".." do not; empty parts, as in "a//b" or "a/", are refused
// too.
TEST(UploadedFileName, OnlyNamesBelowTheProjectRootAreTaken) {
    struct Case {
        std::string name;
        std::optional<std::string> path;
    };
    std::vector<Case> const cases{
        {"Tags.json", "Tags.json"},
        {"RorEdur\\config.js", "RorEdur/config.js"},
        {"RorEdur/img\\a.png", "RorEdur/img/a.png"},
        {"a..b/..c", "a..b/..c"},
        {"/etc/passwd", std::nullopt},
        {"\\etc\\passwd", std::nullopt},
        {"RorEdur/../../x", std::nullopt},
        {"..", std::nullopt},
        {"./x", std::nullopt},
        {"a//b", std::nullopt},
        {"a/", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& each : cases) {
        auto const path = uploadedFilePath(each.name);
        // Compared as text: two paths are equal when their parts are, which would hide a doubled
        // slash in the result.
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, each.path) << each.name;
    }
}

// A size cut to 32 bits would be 5 here, and the parser would then read the sixth content byte as
// the start of a header. The small file behind the huge one shows that the parser found the true
// end.
TEST(FileRequest, ReceivesAFileLargerThan4GiBAndTheHeaderAfterIt) {
    TempDirectory folder;
    auto const files = std::make_shared<DiscardingHugeFiles>();
    int completed = 0;
    std::vector<std::string> failures;
    // The file goes to /dev/null: the disk's free space is the test's, so
    // that a machine with less than 4 GiB free runs it too.
    FileRequest request(
        files, std::make_shared<DirectoryHandling>(),
        std::make_shared<TransferFolder>(folder / "transfer", files, nullptr, [] { return std::uint64_t{1} << 40; }),
        {.transferCompleted = [&] { ++completed; },
         .uploadFailed = [&](std::string_view, std::string const& reason) { failures.push_back(reason); }});

    std::uint64_t const huge = (std::uint64_t{1} << 32) + 5;
    ASSERT_EQ(request.onData(header("huge.bin", huge, 0)), StreamVerdict::Continue);
    std::vector<std::uint8_t> const chunk(1 << 20, 0x33);
    for (std::uint64_t sent = 0; sent < huge;) {
        // The size is 4096 chunks of 1 MiB and 5 bytes, so the last round sends 5 bytes, and the
        // next header and its content are appended to them.
        auto const count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), huge - sent));
        // The file's end and the next header share the last chunk.
        if (sent + count == huge) {
            std::vector<std::uint8_t> last(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
            auto const next = header("after.txt", 3, 1);
            last.insert(last.end(), next.begin(), next.end());
            last.insert(last.end(), {'a', 'b', 'c'});
            request.onData(last);
        } else {
            request.onData({chunk.data(), count});
        }
        sent += count;
    }
    // The 3 bytes of "abc" pass through the same counter as the huge file.
    EXPECT_EQ(files->written, huge + 3);
    EXPECT_EQ(readTextFile(folder / "transfer" / "after.txt"), "abc");
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(FileRequest, AFileThatWouldLeaveLessThanTheReserveFreeEndsTheConnection) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    std::uint64_t const free = 100 * mebibyte;
    struct Case {
        std::uint64_t size;
        bool taken;
    };
    // With 100 MiB free and 64 MiB kept back, exactly 36 MiB are taken and one byte more is
    // refused. The sizes above the free space catch a check that subtracts without care: free
    // minus size would wrap to a huge number and let them in.
    std::vector<Case> const cases{
        {0, true},
        {free - FREE_SPACE_RESERVE, true},
        {free - FREE_SPACE_RESERVE + 1, false},
        {free, false},
        {free + 1, false},
        {UINT64_MAX, false},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.size);
        TempDirectory folder;
        std::vector<std::string> failures;
        int acknowledged = 0;
        auto const files = std::make_shared<DiscardingHugeFiles>();
        FileRequest request(
            files, std::make_shared<DirectoryHandling>(),
            std::make_shared<TransferFolder>(folder / "transfer", files, nullptr, [&] { return free; }),
            {.fileAccepted = [&] { ++acknowledged; },
             .uploadFailed = [&](std::string_view, std::string const& reason) { failures.push_back(reason); }});
        // Only the header is sent, so the verdict has to come from the announced size, before any
        // content arrives.
        auto const verdict = request.onData(header("huge.bin", each.size, 0));
        EXPECT_EQ(verdict, each.taken ? StreamVerdict::Continue : StreamVerdict::Close);
        // A file is acknowledged as soon as its header is accepted: the row of 36 MiB gets its
        // acknowledgement without one byte of content.
        EXPECT_EQ(acknowledged, each.taken ? 1 : 0);
        if (each.taken) {
            EXPECT_EQ(failures, std::vector<std::string>{});
        } else {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_NE(failures.front().find("would leave less than 64 MiB free"), std::string::npos)
                << failures.front();
            EXPECT_FALSE(fs::exists(folder / "transfer"));
        }
    }
}

// The files and folders of one upload are counted as its headers arrive:
// past MAX_UPLOAD_ENTRIES the upload fails at once, the connection ends and
// nothing of it stays. Empty files cost no byte of the disk reserve, and one
// connection made 100,000 of them. (A header without a name counts as a
// file and touches no disk, so that the rows stay quick; "huge.bin" goes to
// /dev/null.)
TEST(FileRequest, AnUploadOfMoreFilesAndFoldersThanAProjectMayHaveFailsAsItStreams) {
    struct Case {
        std::string what;
        std::size_t unnamed;
        std::vector<std::string> named;
        bool completes;
    };
    // Each file counts as one, and so does each new folder on its way. "x\y/huge.bin" adds x, x/y
    // and the file, so 19997 files before it reach exactly 20000 and 19998 go past. Two files in x
    // add three entries; one in x and one in z add four.
    std::vector<Case> const cases{
        {"as many files as a project may have", MAX_UPLOAD_ENTRIES, {}, true},
        {"one file more", MAX_UPLOAD_ENTRIES + 1, {}, false},
        {"a file in two folders at the bound", MAX_UPLOAD_ENTRIES - 3, {"x\\y/huge.bin"}, true},
        {"a file in two folders past it", MAX_UPLOAD_ENTRIES - 2, {"x\\y/huge.bin"}, false},
        {"a folder counted once", MAX_UPLOAD_ENTRIES - 3, {"x/huge.bin", "x/huge.bin"}, true},
        {"folders of their own", MAX_UPLOAD_ENTRIES - 3, {"x/huge.bin", "z/huge.bin"}, false},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.what);
        TempDirectory folder;
        std::vector<std::string> failures;
        bool completed = false;
        auto const files = std::make_shared<DiscardingHugeFiles>();
        FileRequest request(
            files, std::make_shared<DirectoryHandling>(),
            std::make_shared<TransferFolder>(folder / "transfer", files, nullptr,
                                             [] { return std::uint64_t{1} << 40; }),
            {.transferCompleted = [&] { completed = true; },
             .uploadFailed = [&](std::string_view, std::string const& reason) { failures.push_back(reason); }});
        // Creates that many empty strings, the files without a name; the named ones follow, so
        // that they meet the bound.
        std::vector<std::string> names(each.unnamed);
        names.insert(names.end(), each.named.begin(), each.named.end());
        auto verdict = StreamVerdict::Continue;
        std::size_t sent = 0;
        while (sent < names.size() && verdict == StreamVerdict::Continue) {
            // Size 0 means that the next header may follow at once. Only the final header carries
            // the last-file flag, so a completed upload proves that all of them were taken.
            verdict = request.onData(header(names[sent], 0, sent + 1 == names.size() ? 1 : 0));
            ++sent;
        }
        EXPECT_EQ(completed, each.completes);
        if (each.completes) {
            EXPECT_EQ(verdict, StreamVerdict::Continue);
            EXPECT_EQ(failures, std::vector<std::string>{});
        } else {
            EXPECT_EQ(verdict, StreamVerdict::Close);
            // The loop stops at the first refusal, so this fails when a header before the final
            // one was refused.
            EXPECT_EQ(sent, names.size()) << "refused only past the bound";
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_NE(failures.front().find("more than the 20000 files and folders a project may have"),
                      std::string::npos)
                << failures.front();
            EXPECT_FALSE(fs::exists(folder / "transfer"));
        }
    }
}

// A file's name comes from the client: a failure names it quoted, its
// control characters and broken UTF-8 escaped and its length cut, so that
// the log line it ends up in cannot be forged or flooded.
TEST(FileRequestTest, AFailureNamesTheClientsFileNameQuotedAndCut) {
    // The byte 0xff occurs in no valid UTF-8, and it fills the whole name field, so no zero marks
    // the end of the name.
    std::string const invalid(FILE_NAME_FIELD, '\xff');
    struct Case {
        std::string name;
        std::uint64_t size;
        std::string says;
    };
    // One row for each way a name gets into a failure: the first name fails for its size, the
    // second for its ".." part. The second also carries a line break, which would start a log line
    // of its own if it were copied as it is.
    std::vector<Case> const cases{
        {invalid, UINT64_MAX, "would leave less than 64 MiB free"},
        {"../up\nINFO forged", 1, "Not a valid file name"},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.says);
        TempDirectory folder;
        std::vector<std::string> failures;
        auto const files = std::make_shared<DiscardingHugeFiles>();
        FileRequest request(
            files, std::make_shared<DirectoryHandling>(),
            std::make_shared<TransferFolder>(folder / "transfer", files, nullptr,
                                             [] { return std::uint64_t{1} << 40; }),
            {.fileAccepted = [] {},
             .uploadFailed = [&](std::string_view, std::string const& reason) { failures.push_back(reason); }});
        request.onData(header(each.name, each.size, 0));
        ASSERT_EQ(failures.size(), 1u);
        auto const& reason = failures.front();
        EXPECT_NE(reason.find(each.says), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        // The cast is needed because char may be signed: bytes from 0x80 up would otherwise
        // compare as negative numbers.
        EXPECT_TRUE(std::all_of(reason.begin(), reason.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
        })) << reason;
        // An escaped byte takes four characters.
        EXPECT_LT(reason.size(), 4 * LOG_TEXT_LIMIT + 100) << reason;
    }
}

namespace {

// The bytes of the files below a folder, taken while another thread may be
// removing them.
std::uint64_t bytesBelow(fs::path const& folder) {
    // Errors are collected and not thrown: a folder that is not there gives 0, and a walk that
    // fails part of the way returns what it had added up.
    std::uint64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code ignored;
        if (entry->is_regular_file(ignored)) total += entry->file_size(ignored);
    }
    return total;
}

}  // namespace

// A small board's disk, whose free space is what the files below the user
// data folder leave of it: a tool that retries a dropped upload finds the
// copy of its first try still being removed, and is not refused for it.
TEST(TransferFolder, ACopyWaitingForRemovalCountsAsFreeForTheUploadAfterIt) {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    TempDirectory folder;
    // Room for one copy of 2 MiB above the reserve, but not for two. With the first copy still on
    // the disk only 1 MiB is left above the reserve, so the retry passes only if the waiting copy
    // counts as free.
    std::uint64_t const capacity = FREE_SPACE_RESERVE + 3 * mebibyte;
    auto const files = std::make_shared<FileHandling>();
    auto const folders = std::make_shared<DirectoryHandling>();
    ServiceAsioHandler remover(ServiceName{"test-remover"});
    // The remover is busy (with an earlier copy, say) until the test lets
    // it go, on every way out of the test.
    OstrelIot::Testing::Gate gate;
    std::promise<void> busy;
    // Holds the remover's thread at the gate, so that the removal queued later cannot run before
    // the test has looked at the disk.
    remover.callInContext([&busy, wait = gate.waiter()] {
        busy.set_value();
        wait.wait();
    });
    // Waits until the blocking task has really started; only then is the thread known to be
    // occupied.
    busy.get_future().wait();
    // The smaller of the two is subtracted, so that the figure ends at 0 and does not wrap when
    // the files outgrow the capacity.
    auto const transfer = std::make_shared<TransferFolder>(
        folder / "transfer", files, &remover, [&] { return capacity - std::min(capacity, bytesBelow(folder.path())); });
    std::vector<std::uint8_t> const content(2 * mebibyte, 0x5a);
    std::vector<std::string> failures;
    int completed = 0;
    // Both requests share these callbacks, so the counts and failures below are the sum of the two
    // uploads.
    FileRequest::Callbacks const callbacks{
        .transferCompleted = [&] { ++completed; },
        .uploadFailed = [&](std::string_view, std::string const& reason) { failures.push_back(reason); }};

    FileRequest dropped(files, folders, transfer, callbacks);
    // The flag is 0, so the upload still expects files when its connection ends, although this
    // file arrives whole.
    ASSERT_EQ(dropped.onData(header("Tags.json", content.size(), 0)), StreamVerdict::Continue);
    dropped.onData(content);
    dropped.onConnectionEnded();
    // The folder has left its place even though the remover is blocked: the rename happens in the
    // calling thread.
    EXPECT_FALSE(fs::exists(folder / "transfer"));
    ASSERT_EQ(bytesBelow(folder.path()), content.size()) << "the copy set aside is still on the disk";

    // Works on the same TransferFolder, which knows of the waiting 2 MiB: reserve plus 1 MiB on
    // the disk and 2 MiB waiting make reserve plus 3 MiB, enough for this file.
    FileRequest retry(files, folders, transfer, callbacks);
    EXPECT_EQ(retry.onData(header("Tags.json", content.size(), 1)), StreamVerdict::Continue);
    retry.onData(content);
    EXPECT_EQ(completed, 1);
    // The one failure is that of the dropped upload; the retry adds none.
    EXPECT_EQ(failures, std::vector<std::string>{"The connection ended before the last file"});
    EXPECT_EQ(fs::file_size(folder / "transfer" / "Tags.json"), content.size());

    // Once removed, the copy is no longer counted.
    gate.open();
    // The bytes leave the disk first and the waiting count is lowered after that, so each is
    // waited for on its own.
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return bytesBelow(folder.path()) == content.size(); },
                                               std::chrono::seconds(30)));
    // A copy still counted after its removal would show here as 2 MiB too much, the full capacity.
    EXPECT_TRUE(OstrelIot::Testing::eventually([&] { return transfer->freeSpace() == capacity - content.size(); },
                                               std::chrono::seconds(30)));
}

TEST(FileRequest, ANameOf259BytesIsTakenWholeAndByte259NeverBelongsToIt) {
    TempDirectory folder;
    auto const files = std::make_shared<FileHandling>();
    FileRequest request(files, std::make_shared<DirectoryHandling>(),
                        std::make_shared<TransferFolder>(folder / "transfer", files), {});
    // Folders of 100 bytes keep every part within the file system's limit.
    std::string const name = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(57, 'c');
    // 100 + 1 + 100 + 1 + 57 bytes: the name fills its field to the end, with no zero after it.
    ASSERT_EQ(name.size(), 259u);
    auto bytes = header(name, 2, 1);
    // Stands directly behind the name. A parser that reads on to the next zero would take it in
    // and write a file whose name ends in X.
    bytes[259] = 'X';
    bytes.insert(bytes.end(), {'o', 'k'});
    request.onData(bytes);
    EXPECT_EQ(readTextFile(folder / "transfer" / name), "ok");
}

TEST(UploadedProjectName, IsTheTextUpToTheLastApostropheOfTheFirstNamingLine) {
    struct Case {
        std::string file;
        std::string name;
    };
    // The name runs to the last apostrophe of its line, so the second row keeps the title in it. A
    // line without a closing apostrophe does not count and the search goes on, which gives "Next";
    // double quotes name nothing.
    std::vector<Case> const cases{
        {"var config = {\n    projectName: 'Line 3',\n};\n", "Line 3"},
        {"    projectName: 'A', title: 'B',\n", "A', title: 'B"},
        {"projectName: 'First'\nprojectName: 'Second'\n", "First"},
        {"projectName: 'open\nprojectName: 'Next'\n", "Next"},
        {"projectName: \"Quoted\"\n", ""},
        {"", ""},
    };
    TempDirectory folder;
    for (auto const& each : cases) {
        writeTextFile(folder / "config.js", each.file);
        EXPECT_EQ(readUploadedProjectName(folder / "config.js"), each.name) << each.file;
    }
    // A file that cannot be read gives an empty name and no exception; the server treats that like
    // a config that names no project.
    EXPECT_EQ(readUploadedProjectName(folder / "missing.js"), "");
}

// A power loss right after the install must not find the project with
// empty or partial files: the new copy is flushed whole before it replaces
// the old one, and a copy that cannot be flushed replaces nothing.
TEST(ProjectInstall, TheNewCopyIsOnTheDiskBeforeItReplacesTheOldProject) {
    TempDirectory folder;
    auto const projects = folder.path() / "projects";
    writeTextFile(projects / "Plant" / "RorEdur" / "config.js", "old");
    // Builds the upload afresh for each of the two installs, at the same place.
    auto const upload = [&] {
        auto const transfer = folder.path() / "upload";
        writeTextFile(transfer / "RorEdur" / "config.js", "new");
        writeTextFile(transfer / "Tags.json", "[1]");
        return transfer;
    };

    std::vector<std::string> seenAtTheFlush;
    // The last argument takes the place of the flush, so this lambda runs at that exact step and
    // can look at the new copy and the old project side by side.
    installProject(upload(), projects, "Plant", [&](fs::path const& copy) {
        seenAtTheFlush = {readTextFile(copy / "RorEdur" / "config.js"), readTextFile(copy / "Tags.json"),
                          readTextFile(projects / "Plant" / "RorEdur" / "config.js")};
    });
    EXPECT_EQ(seenAtTheFlush, (std::vector<std::string>{"new", "[1]", "old"}))
        << "the whole new copy is flushed, while the old project still stands";
    EXPECT_EQ(readTextFile(projects / "Plant" / "Tags.json"), "[1]");

    // The first install left "new" here. Putting "old" back makes it visible whether the failed
    // install below replaces anything.
    writeTextFile(projects / "Plant" / "RorEdur" / "config.js", "old");
    auto const transfer = upload();
    EXPECT_THROW(installProject(transfer, projects, "Plant",
                                [](fs::path const& copy) {
                                    // Plays a disk that refuses the flush. The error has to come
                                    // out of installProject unchanged in type, as the caller
                                    // reports its text.
                                    throw fs::filesystem_error("cannot flush", copy,
                                                               std::make_error_code(std::errc::io_error));
                                }),
                 fs::filesystem_error);
    EXPECT_EQ(readTextFile(projects / "Plant" / "RorEdur" / "config.js"), "old");
    // After a failure neither the upload nor the half-made copy below the projects folder stays,
    // so neither takes up disk space.
    EXPECT_FALSE(fs::exists(transfer));
    EXPECT_FALSE(fs::exists(projects / ".incoming" / "Plant"));
}

// What the install flushes by default: every file and folder below, and
// nothing that a link leads to.
TEST(ProjectInstall, FlushingATreeReachesEveryFileAndSaysWhichCannotBeFlushed) {
    TempDirectory folder;
    writeTextFile(folder.path() / "a" / "b" / "c.txt", "c");
    writeTextFile(folder.path() / "d.txt", "d");
    // The target does not exist, so a walk that followed the link would fail to open it; that
    // nothing is thrown shows that the link is left alone.
    fs::create_symlink("/nonexistent-target", folder.path() / "link");
    EXPECT_NO_THROW(syncTree(folder.path()));
    try {
        syncTree(folder.path() / "missing");
        // Reached only if syncTree returned without throwing, which would pass unnoticed
        // otherwise.
        ADD_FAILURE() << "a folder that is not there was flushed";
    } catch (fs::filesystem_error const& error) {
        // The error carries the path that could not be flushed, so that a log line can name it.
        EXPECT_EQ(error.path1(), folder.path() / "missing");
    }
}

TEST(ScanReply, CarriesNameBannerAndClockInTheirFields) {
    using namespace date;
    // The name of 300 characters is longer than its field and must be cut at 265, or it would run
    // into the banner that begins there.
    auto const reply = createAnswerBuffer(std::string(300, 'h'), "banner", sys_days{2024_y / January / 1});
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 265), std::string(265, 'h'));
    EXPECT_EQ(std::string(reply.begin() + 265, reply.begin() + 271), "banner");
    // The rest of the banner's field, up to byte 1024, is zero, so no leftover memory goes out
    // with the reply.
    EXPECT_TRUE(std::all_of(reply.begin() + 271, reply.begin() + 1024, [](auto b) { return b == 0; }));
    // The clock is four bytes, lowest first: 0x65920080 is 1704067200, the seconds from 1970 to
    // the start of 2024 in UTC. Comparing up to the end of the reply also shows that nothing
    // follows them.
    EXPECT_EQ((std::vector<std::uint8_t>(reply.begin() + 1024, reply.end())),
              (std::vector<std::uint8_t>{0x80, 0x00, 0x92, 0x65}));
}
