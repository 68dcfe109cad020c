/*
 * Reads and writes whole files as text, bytes or JSON, and passes open streams to callers. Each
 * write of a whole file first creates the parent folders, then leaves replacing the file to the
 * atomic writer. The stream methods go round both steps: the caller owns the stream and must check
 * its state, as they report no failure.
 */
#include "ostrel/core/FileHandling.hpp"

#include "ostrel/core/AtomicFileWriter.hpp"
#include "ostrel/core/JsonBody.hpp"

#include <iterator>
#include <sstream>

namespace OstrelIot {

namespace fs = std::filesystem;

namespace {

void createParentFolders(fs::path const& path) {
    if (path.has_parent_path()) createFoldersSynced(path.parent_path());
}

// A file that cannot be opened gives the same empty string as an empty file, so a caller that must
// tell them apart has to ask exists() too.
std::string readWhole(fs::path const& path, std::ios_base::openmode mode) {
    std::ifstream in(path, mode);
    if (!in) return {};
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

}  // namespace

void FileHandling::writeJson(nlohmann::json const& json, fs::path const& path) const {
    // Serialised first: a value that cannot be written (invalid UTF-8) raises
    // before the file is touched.
    auto text = json.dump(4);
    text += '\n';
    createParentFolders(path);
    writeFileAtomically(path, text);
}

// Unlike the string readers, this raises a parse error for a file that cannot be opened: the
// parser meets the end of the input before any value.
nlohmann::json FileHandling::readJson(fs::path const& path) const {
    std::ifstream in(path);
    return parseJsonStream(in);
}

// With an array at the top, elements go to the callback one by one and the result is a discarded
// value; anything else is returned whole. Elements handed over before a later syntax error are not
// taken back.
nlohmann::json FileHandling::readJsonElements(fs::path const& path,
                                              std::function<void(nlohmann::json&&)> const& element) const {
    std::ifstream in(path);
    return parseJsonStreamElements(in, element);
}

void FileHandling::writeString(std::string const& text, fs::path const& path) const {
    createParentFolders(path);
    writeFileAtomically(path, text);
}

void FileHandling::writeStreamed(std::function<void(std::function<void(std::string_view)> const&)> const& produce,
                                 fs::path const& path, std::function<void(std::istream& written)> const& check) const {
    createParentFolders(path);
    writeFileAtomicallyFrom(path, produce, std::nullopt, check);
}

std::string FileHandling::readString(fs::path const& path) const { return readWhole(path, std::ios::in); }

std::string FileHandling::readBinaryAsString(fs::path const& path) const {
    return readWhole(path, std::ios::in | std::ios::binary);
}

// A folder goes with everything in it. A path that does not exist is no error; other failures
// raise.
void FileHandling::deleteFile(fs::path const& path) const { fs::remove_all(path); }

bool FileHandling::exists(fs::path const& path) const { return fs::exists(path); }

std::fstream FileHandling::openFileStream(fs::path const& path, std::ios_base::openmode mode) const {
    return std::fstream(path, mode);
}

void FileHandling::writeStringToFilestream(std::fstream& stream, std::string const& text) const {
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void FileHandling::writeByteSpanToFilestream(std::fstream& stream, std::span<std::uint8_t const> bytes) const {
    stream.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void FileHandling::writeByteVectorToFilestream(std::fstream& stream, std::vector<std::uint8_t> const& bytes) const {
    writeByteSpanToFilestream(stream, bytes);
}

}  // namespace OstrelIot
