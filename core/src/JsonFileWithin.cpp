#include "ostrel/core/JsonFileWithin.hpp"

#include "ostrel/core/JsonBody.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>

namespace OstrelIot {

namespace {

// Names the file as its reader's refusal would (no folder: the clients of
// the tag editor are shown it).
[[noreturn]] void refuse(std::filesystem::path const& path, std::string const& size) {
    throw FileTooLarge(fmt::format("{} would take {}: the most it is read with at a start",
                                   quotedForLog(path.filename().string()), size));
}

// Refuses the file with FileTooLarge where its reader, reading it as
// `read` says, would refuse it, by a count of its text's tree (`count`) as
// that reader counts it: a file within its bytes whose tree (or one of
// whose elements) passes MAX_JSON_FILE_TREE_BYTES (many small values), or
// one nested deeper than the reader takes.
void requireTreeWithin(std::filesystem::path const& path, JsonRead read, std::function<void()> const& count) {
    try {
        count();
    } catch (JsonTreeTooLarge const&) {
        refuse(path, fmt::format("more than {} bytes of memory {}once read", MAX_JSON_FILE_TREE_BYTES,
                                 read == JsonRead::Whole ? "" : "for one of its elements "));
    } catch (std::invalid_argument const&) {
        refuse(path, fmt::format("more than {} levels of nesting", MAX_JSON_DEPTH));
    }
}

// The reader's refusal of a tree past MAX_JSON_FILE_TREE_BYTES, naming the
// file and its size.
[[noreturn]] void refuseTree(std::filesystem::path const& path, JsonRead read) {
    std::error_code sizeUnknown;
    auto const bytes = std::filesystem::file_size(path, sizeUnknown);
    bool const whole = read == JsonRead::Whole;
    throw FileTooLarge(
        fmt::format("{} of {} bytes would take more than {} bytes of memory {}once read, the most {} may take",
                    quotedForLog(path.filename().string()), sizeUnknown ? 0 : bytes, MAX_JSON_FILE_TREE_BYTES,
                    whole ? "" : "for one of its elements ", whole ? "a file" : "an element"));
}

}  // namespace

nlohmann::json readJsonWithin(IFileHandling const& files, std::filesystem::path const& path, std::uintmax_t maxBytes) {
    requireFileWithin(path, maxBytes);
    try {
        return files.readJson(path);
    } catch (JsonTreeTooLarge const&) {
        refuseTree(path, JsonRead::Whole);
    }
}

nlohmann::json readJsonElementsWithin(IFileHandling const& files, std::filesystem::path const& path,
                                      std::uintmax_t maxBytes, std::function<void(nlohmann::json&&)> const& element) {
    requireFileWithin(path, maxBytes);
    try {
        return files.readJsonElements(path, element);
    } catch (JsonTreeTooLarge const&) {
        refuseTree(path, JsonRead::ElementByElement);
    }
}

std::string jsonTextWithin(nlohmann::json const& json, std::filesystem::path const& path, std::uintmax_t maxBytes,
                           JsonRead read) {
    auto text = json.dump(4);
    text += '\n';
    if (text.size() > maxBytes) refuse(path, fmt::format("{} bytes, at most {}", text.size(), maxBytes));
    requireTreeWithin(path, read, [&text, read] { requireJsonTreeWithin(text, read); });
    return text;
}

void writeJsonWithin(IFileHandling const& files, nlohmann::json const& json, std::filesystem::path const& path,
                     std::uintmax_t maxBytes, JsonRead read) {
    files.writeString(jsonTextWithin(json, path, maxBytes, read), path);
}

void writeStreamedWithin(IFileHandling const& files,
                         std::function<void(std::function<void(std::string_view)> const&)> const& produce,
                         std::filesystem::path const& path, std::uintmax_t maxBytes, JsonRead read) {
    files.writeStreamed(
        [&produce, &path, maxBytes](std::function<void(std::string_view)> const& write) {
            std::uintmax_t written = 0;
            produce([&](std::string_view piece) {
                written += piece.size();
                if (written > maxBytes) refuse(path, fmt::format("more than {} bytes", maxBytes));
                write(piece);
            });
        },
        path,
        [&path, read](std::istream& written) {
            requireTreeWithin(path, read, [&written, read] { requireJsonTreeWithin(written, read); });
        });
}

void writeJsonListWithin(IFileHandling const& files, std::function<std::optional<nlohmann::json>()> const& next,
                         std::filesystem::path const& path, std::uintmax_t maxBytes, std::string_view empty) {
    writeStreamedWithin(
        files,
        [&next, empty](std::function<void(std::string_view)> const& write) {
            auto element = next();
            if (!element) {
                write(empty);
                return;
            }
            write("[\n");
            std::string record;
            std::string indented;
            bool first = true;
            for (; element; element = next()) {
                record = element->dump(4);
                indented.assign(first ? "    " : ",\n    ");
                first = false;
                for (char const c : record) {
                    indented.push_back(c);
                    // A line break only stands between members: inside a text
                    // the JSON writer escapes it.
                    if (c == '\n') indented.append("    ");
                }
                write(indented);
            }
            write("\n]\n");
        },
        path, maxBytes, JsonRead::ElementByElement);
}

}  // namespace OstrelIot
