/*
 * Turns CommonJS lines into ES module syntax and finds the file an import names. The rewriting
 * runs three passes, each feeding its output to the next; replaceInLines cuts the text into lines
 * and asks a matcher for one match after another, and the matcher returns the span with its
 * replacement. Resolving works on canonical paths and answers either a path or an error text. No
 * state is kept between calls.
 */
#include "ModuleSource.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace OstrelIot::Scripter {

namespace {

// Offsets count from the start of the line; end is one past the last replaced character, where the
// next search starts.
struct Match {
    std::size_t begin;
    std::size_t end;
    std::string replacement;
};

// Plain ASCII, whatever the locale: a $ or a character beyond ASCII ends the word.
bool isWord(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Each matcher looks for the leftmost match at or after `from` in one line.
// A lazy group followed by a fixed text takes the first place where the rest
// of the pattern can follow; when that rest cannot follow there, it cannot
// follow any later start of the line either, so a miss ends the line.

// module\.exports\.(.*?) = (\w*?);  ->  export {$2 as $1};
std::optional<Match> matchExport(std::string_view line, std::size_t from) {
    static constexpr std::string_view prefix = "module.exports.";
    auto const start = line.find(prefix, from);
    if (start == std::string_view::npos) return std::nullopt;
    auto const nameBegin = start + prefix.size();
    for (auto assign = line.find(" = ", nameBegin); assign != std::string_view::npos;
         assign = line.find(" = ", assign + 1)) {
        auto word = assign + 3;
        while (word < line.size() && isWord(line[word])) ++word;
        // The word has to end at the semicolon. In module.exports.a = ___scriptBase.b; it stops at
        // the dot, so that line is left for matchBaseExport.
        if (word < line.size() && line[word] == ';') {
            return Match{start, word + 1,
                         fmt::format("export {{{} as {}}};", line.substr(assign + 3, word - assign - 3),
                                     line.substr(nameBegin, assign - nameBegin))};
        }
    }
    return std::nullopt;
}

// var (.*?) = require\("(.*?)"\);  ->  import * as $1 from '$2';
std::optional<Match> matchRequire(std::string_view line, std::size_t from) {
    static constexpr std::string_view prefix = "var ";
    static constexpr std::string_view call = " = require(\"";
    static constexpr std::string_view close = "\");";
    auto const start = line.find(prefix, from);
    if (start == std::string_view::npos) return std::nullopt;
    auto const nameBegin = start + prefix.size();
    // For var a = require("m"); start is 0, the name begins at 4, assign is 5, the path begins at
    // 17 and the match ends at 21.
    auto const assign = line.find(call, nameBegin);
    if (assign == std::string_view::npos) return std::nullopt;
    auto const pathBegin = assign + call.size();
    auto const end = line.find(close, pathBegin);
    if (end == std::string_view::npos) return std::nullopt;
    return Match{start, end + close.size(),
                 fmt::format("import * as {} from '{}';", line.substr(nameBegin, assign - nameBegin),
                             line.substr(pathBegin, end - pathBegin))};
}

// module.exports.(.*?) = (___scriptBase\.)(.*?);
//   ->  export {$3 as $1} from './scriptBase.js';
// The first two dots are unescaped in the pattern: any character matches.
std::optional<Match> matchBaseExport(std::string_view line, std::size_t from) {
    static constexpr std::string_view base = " = ___scriptBase.";
    std::size_t start = from;
    while (true) {
        start = line.find("module", start);
        // The fixed part is module, one character, exports and one more character: 6 + 1 + 7 + 1 =
        // 15. A later start would have even less room, so the search ends.
        if (start == std::string_view::npos || start + 15 > line.size()) return std::nullopt;
        if (line.substr(start + 7, 7) == "exports") break;
        ++start;
    }
    auto const nameBegin = start + 15;
    auto const assign = line.find(base, nameBegin);
    if (assign == std::string_view::npos) return std::nullopt;
    auto const targetBegin = assign + base.size();
    auto const end = line.find(';', targetBegin);
    if (end == std::string_view::npos) return std::nullopt;
    return Match{start, end + 1,
                 fmt::format("export {{{} as {}}} from './scriptBase.js';", line.substr(targetBegin, end - targetBegin),
                             line.substr(nameBegin, assign - nameBegin))};
}

// Line breaks are copied as they stand; a carriage return with a line feed counts as two breaks
// with an empty line between, which no matcher matches.
template <class Matcher>
std::string replaceInLines(std::string_view text, Matcher matcher) {
    std::string result;
    result.reserve(text.size());
    std::size_t lineBegin = 0;
    while (lineBegin <= text.size()) {
        auto lineEnd = text.find_first_of("\r\n", lineBegin);
        if (lineEnd == std::string_view::npos) lineEnd = text.size();
        auto const line = text.substr(lineBegin, lineEnd - lineBegin);
        std::size_t done = 0;
        // Each match covers at least its fixed prefix, so done moves forward and the loop ends; a
        // replacement is not searched again in the same pass.
        while (auto match = matcher(line, done)) {
            result.append(line.substr(done, match->begin - done));
            result.append(match->replacement);
            done = match->end;
        }
        result.append(line.substr(done));
        if (lineEnd == text.size()) break;
        result.push_back(text[lineEnd]);
        lineBegin = lineEnd + 1;
    }
    return result;
}

// Compared component by component, not as text: /p/proj2 is not inside /p/proj. The folder itself
// counts as inside.
bool isInside(std::filesystem::path const& path, std::filesystem::path const& folder) {
    auto const [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    (void)pathAt;
    return folderEnd == folder.end();
}

}  // namespace

std::string preProcessNodeJs(std::string_view text) {
    auto const exports = replaceInLines(text, matchExport);
    auto const imports = replaceInLines(exports, matchRequire);
    return replaceInLines(imports, matchBaseExport);
}

std::variant<std::filesystem::path, std::string> resolveModulePath(
    std::filesystem::path const& scriptRoot, std::string const& specifier,
    std::optional<std::filesystem::path> const& baseFile) {
    namespace fs = std::filesystem;
    std::error_code error;
    auto const root = fs::weakly_canonical(scriptRoot, error);
    if (error) return fmt::format("module \"{}\" cannot be resolved: {}", specifier, error.message());
    fs::path base = root;
    if (baseFile && *baseFile != root) base = baseFile->parent_path();
    // Links and .. are resolved before the checks below, which would otherwise compare an
    // unresolved spelling. An absolute specifier replaces base and meets the same checks. From
    // /p/scripter/lib/a.js, ../../b.js gives /p/b.js, still inside /p.
    auto const resolved = fs::weakly_canonical(base / specifier, error);
    if (error) return fmt::format("module \"{}\" cannot be resolved: {}", specifier, error.message());
    if (!isInside(resolved, root.parent_path())) {
        return fmt::format("module \"{}\" is refused: it leads outside the project folder", specifier);
    }
    // The limit itself is refused: 254 passes, 255 does not.
    if (resolved.native().size() >= MAX_MODULE_PATH_BYTES) {
        return fmt::format("module \"{}\" is refused: its path has {} bytes or more", specifier, MAX_MODULE_PATH_BYTES);
    }
    return resolved;
}

}  // namespace OstrelIot::Scripter
