/*
 * Gathers an export's text in a memory buffer and writes it block by block to a file without a
 * name, whose descriptor is passed on for the download at the end. Appending flushes each time the
 * buffer fills; finishing flushes the remainder and rewinds.
 */
#include "ExportFile.hpp"

#include "ostrel/core/DirectoryLocationStore.hpp"
#include "ostrel/core/DiskReserve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace OstrelIot::TessalWebserver {

namespace fs = std::filesystem;

namespace {

std::string failure(char const* what, fs::path const& folder) {
    return std::string(what) + " in " + folder.string() + ": " + std::strerror(errno);
}

// An unnamed file where the file system makes one (O_TMPFILE), else a named
// one removed at once.
int openUnnamed(fs::path const& folder) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // These errors mean O_TMPFILE is not supported here, so the named file is tried; any other,
    // such as a full disk, is final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    auto name = (folder / "export-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

fs::path ExportFile::defaultFolder() {
    return DirectoryLocationStore::instance().getDirectoryLocation(OstrelIotDirectory::Databases) / "operator-exports";
}

ExportFile::ExportFile(fs::path folder, std::size_t cap) : folder(std::move(folder)), cap(cap) {
    // A failure here shows up in the open that follows, which reports it.
    std::error_code ignored;
    fs::create_directories(this->folder, ignored);
    fd = openUnnamed(this->folder);
    if (fd < 0) throw NoRoom(failure("Couldn't make an export file", this->folder));
    // Closes the file should the export fail.
    owner = std::make_shared<Web::FileBody>(fd, 0);
    pending.reserve(WRITE_BYTES);
}

ExportFile& ExportFile::operator+=(std::string_view piece) {
    // The subtraction cannot wrap, since size() never exceeds cap while pieces are accepted.
    if (piece.size() > cap - size()) throw AnswerTooLarge(cap);
    while (!piece.empty()) {
        // With an empty buffer, a piece of 1,500,000 bytes fills and flushes 1,048,576 and leaves
        // 451,424 pending.
        auto const taken = std::min(piece.size(), WRITE_BYTES - pending.size());
        pending.append(piece.substr(0, taken));
        piece.remove_prefix(taken);
        if (pending.size() == WRITE_BYTES) flush();
    }
    return *this;
}

void ExportFile::flush() {
    if (pending.empty()) return;
    if (!leavesFreeSpaceReserve(availableDiskBytes(folder), pending.size())) {
        throw NoRoom("the disk of " + folder.string() + " has no room for an export");
    }
    // write may take only part of the block, so the loop goes on with what is left.
    for (std::string_view rest = pending; !rest.empty();) {
        auto const put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw NoRoom(failure("Couldn't write an export file", folder));
        rest.remove_prefix(static_cast<std::size_t>(put));
        written += static_cast<std::size_t>(put);
    }
    pending.clear();
}

std::shared_ptr<Web::FileBody> ExportFile::finish() {
    flush();
    // Writing left the offset at the end.
    if (::lseek(fd, 0, SEEK_SET) != 0) throw NoRoom(failure("Couldn't read an export file", folder));
    // The first owner was made with length 0; the descriptor moves to a body that knows the real
    // length.
    return std::make_shared<Web::FileBody>(owner->release(), written);
}

}  // namespace OstrelIot::TessalWebserver
