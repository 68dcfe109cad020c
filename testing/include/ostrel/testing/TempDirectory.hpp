#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace OstrelIot::Testing {

// A fresh folder below the system's temporary folder, removed with its
// content when the object ends.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(TempDirectory const&) = delete;
    TempDirectory& operator=(TempDirectory const&) = delete;

    std::filesystem::path const& path() const { return folderPath; }
    std::filesystem::path operator/(std::string const& name) const { return folderPath / name; }

private:
    std::filesystem::path folderPath;
};

// Points HOME at a fresh temporary folder for as long as it lives, so that
// the user data folder ($HOME/.local/ostrel-iot) of a test is its own.
class TempHome {
public:
    TempHome();
    ~TempHome();
    std::filesystem::path const& path() const { return directory.path(); }

private:
    TempDirectory directory;
    std::optional<std::string> previous;
};

// Writes text to a file, creating its folders.
void writeTextFile(std::filesystem::path const& file, std::string const& text);
std::string readTextFile(std::filesystem::path const& file);

// The repository's top folder (for fixtures such as the example project).
std::filesystem::path sourceDirectory();

}  // namespace OstrelIot::Testing
