// The upload stream's parser under libFuzzer: any bytes, cut into chunks of
// any size, must neither crash it nor make it open or create anything
// outside the transfer folder. Files go to /dev/null.
#include "FileRequest.hpp"

#include <cstdlib>
#include <filesystem>

using namespace OstrelIot;
using namespace OstrelIot::ProjectStreamer;
namespace fs = std::filesystem;

namespace {

fs::path const TRANSFER = "/nonexistent/projectTransfer";

// The check is purely lexical and touches no disk: /nonexistent/projectTransfer/../x normalizes to
// /nonexistent/x, whose relative path ../x starts with ".." and aborts. The transfer folder itself
// gives "." and passes, so a caller that needs a file must rule it out.
void requireInsideTransfer(fs::path const& path) {
    auto const relative = path.lexically_normal().lexically_relative(TRANSFER);
    if (relative.empty() || *relative.begin() == "..") std::abort();
}

class NullFiles : public IFileHandling {
public:
    void writeJson(nlohmann::json const&, fs::path const&) const override {}
    nlohmann::json readJson(fs::path const&) const override { return {}; }
    void writeString(std::string const&, fs::path const&) const override {}
    std::string readString(fs::path const&) const override { return {}; }
    std::string readBinaryAsString(fs::path const&) const override { return {}; }
    void deleteFile(fs::path const& path) const override {
        if (path != TRANSFER) std::abort();
    }
    bool exists(fs::path const&) const override { return false; }
    // Returns a stream that is really open, because the request checks is_open() and fail(); a
    // closed one would send every file down the failure path.
    std::fstream openFileStream(fs::path const& path, std::ios_base::openmode mode) const override {
        requireInsideTransfer(path);
        if (path == TRANSFER) std::abort();
        return std::fstream("/dev/null", mode);
    }
    void writeStringToFilestream(std::fstream&, std::string const&) const override {}
    void writeByteSpanToFilestream(std::fstream& stream, std::span<std::uint8_t const> bytes) const override {
        stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void writeByteVectorToFilestream(std::fstream&, std::vector<std::uint8_t> const&) const override {}
};

class NullFolders : public IDirectoryHandling {
public:
    // A file name without folders has the transfer folder itself as its parent, so that path is
    // allowed here, unlike in openFileStream.
    void createDir(fs::path const& path) const override {
        if (path != TRANSFER) requireInsideTransfer(path);
    }
    void deleteDir(fs::path const&, bool) const override {}
    std::vector<fs::path> getDirs(fs::path const&) const override { return {}; }
    bool existDir(fs::path const&) const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size, so headers land across chunks.
    std::size_t const chunk = data[0] == 0 ? 8192 : data[0];
    auto const files = std::make_shared<NullFiles>();
    // The empty braces give Callbacks its default no-op functions, so the request can call them
    // unchecked.
    FileRequest request(
        files, std::make_shared<NullFolders>(),
        std::make_shared<TransferFolder>(TRANSFER, files, nullptr, [] { return std::uint64_t{1} << 30; }), {});
    std::span<std::uint8_t const> stream(data + 1, size - 1);
    while (!stream.empty()) {
        // With a first byte of 100, a header arrives as 100, 100 and 70 bytes, and the other 30
        // bytes of the third chunk are already content.
        auto const count = std::min(chunk, stream.size());
        if (request.onData(stream.first(count)) == StreamVerdict::Close) break;
        stream = stream.subspan(count);
    }
    // Also runs after Close and when the input stops inside a header or a content, so each
    // non-empty input ends in the clean-up.
    request.onConnectionEnded();
    return 0;
}
