/*
 * Declares the file access behind IFileHandling, from whole-file JSON and text to streams the
 * caller keeps open. The class has no fields, so an open file lives in the std::fstream handed
 * back to the caller, who passes it to the stream writers.
 */
#pragma once

#include "ostrel/core/IFileHandling.hpp"

namespace OstrelIot {

class FileHandling final : public IFileHandling {
public:
    void writeJson(nlohmann::json const& json, std::filesystem::path const& path) const override;
    nlohmann::json readJson(std::filesystem::path const& path) const override;
    // Replaces the interface's own body, which parses the whole file before handing out elements.
    // Each element arrives as an rvalue, so the callback may move from it.
    nlohmann::json readJsonElements(std::filesystem::path const& path,
                                    std::function<void(nlohmann::json&&)> const& element) const override;
    void writeString(std::string const& text, std::filesystem::path const& path) const override;
    // Replaces the interface's body, which gathers all pieces in one string first.
    void writeStreamed(std::function<void(std::function<void(std::string_view)> const&)> const& produce,
                       std::filesystem::path const& path,
                       std::function<void(std::istream& written)> const& check) const override;
    std::string readString(std::filesystem::path const& path) const override;
    std::string readBinaryAsString(std::filesystem::path const& path) const override;
    void deleteFile(std::filesystem::path const& path) const override;
    bool exists(std::filesystem::path const& path) const override;
    std::fstream openFileStream(std::filesystem::path const& path, std::ios_base::openmode mode) const override;
    void writeStringToFilestream(std::fstream& stream, std::string const& text) const override;
    void writeByteSpanToFilestream(std::fstream& stream, std::span<std::uint8_t const> bytes) const override;
    void writeByteVectorToFilestream(std::fstream& stream, std::vector<std::uint8_t> const& bytes) const override;
};

}  // namespace OstrelIot
