#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace OstrelIot {

// File access of the services; an interface so that a test can stand in.
class IFileHandling {
public:
    virtual ~IFileHandling() = default;

    // Replaces the file whole (missing folders are created), indented by 4
    // with a final line feed. A failed write raises and leaves the old file.
    virtual void writeJson(nlohmann::json const& json, std::filesystem::path const& path) const = 0;
    // Raises the JSON library's parse error for a missing, empty or invalid file.
    virtual nlohmann::json readJson(std::filesystem::path const& path) const = 0;
    // As readJson for a file that is a list: its elements are handed to
    // `element` one at a time and the list is never held whole (a discarded
    // value is returned); a file that holds no list is returned whole.
    virtual nlohmann::json readJsonElements(std::filesystem::path const& path,
                                            std::function<void(nlohmann::json&&)> const& element) const {
        auto whole = readJson(path);
        if (!whole.is_array()) return whole;
        for (auto& value : whole) element(std::move(value));
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // As writeJson, the text's bytes as they are.
    virtual void writeString(std::string const& text, std::filesystem::path const& path) const = 0;
    // As writeString, the text handed over piecewise by `produce`, so that a
    // large file need not stand whole in memory. `check`, when given, reads
    // the text once it is made whole, before it replaces the file. What
    // `produce` or `check` raises leaves the old file and is passed on.
    virtual void writeStreamed(std::function<void(std::function<void(std::string_view)> const&)> const& produce,
                               std::filesystem::path const& path,
                               std::function<void(std::istream& written)> const& check) const {
        std::string text;
        produce([&text](std::string_view piece) { text.append(piece); });
        if (check) {
            std::istringstream written(text);
            check(written);
        }
        writeString(text, path);
    }
    // The empty text for a missing or unreadable file.
    virtual std::string readString(std::filesystem::path const& path) const = 0;
    virtual std::string readBinaryAsString(std::filesystem::path const& path) const = 0;
    // Removes whatever stands at the path, a folder tree included.
    virtual void deleteFile(std::filesystem::path const& path) const = 0;
    virtual bool exists(std::filesystem::path const& path) const = 0;
    // A stream in the failed state when the file cannot be opened.
    virtual std::fstream openFileStream(std::filesystem::path const& path, std::ios_base::openmode mode) const = 0;
    virtual void writeStringToFilestream(std::fstream& stream, std::string const& text) const = 0;
    virtual void writeByteSpanToFilestream(std::fstream& stream, std::span<std::uint8_t const> bytes) const = 0;
    virtual void writeByteVectorToFilestream(std::fstream& stream, std::vector<std::uint8_t> const& bytes) const = 0;
};

}  // namespace OstrelIot
