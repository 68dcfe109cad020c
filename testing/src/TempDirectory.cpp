/*
 * Gives tests a scratch directory and a temporary HOME, both undone by their destructors, and
 * small helpers for whole files.
 */
#include "ostrel/testing/TempDirectory.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace OstrelIot::Testing {

TempDirectory::TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    // mkdtemp replaces the six X in the string's own buffer, so pattern holds the real path only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folderPath = pattern;
}

TempDirectory::~TempDirectory() {
    // With an error_code, remove_all reports a failed removal without throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(folderPath, ec);
}

TempHome::TempHome() {
    // A HOME that was not set leaves previous empty, and the destructor then unsets it again.
    if (char const* home = std::getenv("HOME")) previous = home;
    ::setenv("HOME", directory.path().c_str(), 1);
}

TempHome::~TempHome() {
    if (previous)
        ::setenv("HOME", previous->c_str(), 1);
    else
        ::unsetenv("HOME");
}

void writeTextFile(std::filesystem::path const& file, std::string const& text) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string readTextFile(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path sourceDirectory() { return OSTREL_SOURCE_DIR; }

}  // namespace OstrelIot::Testing
