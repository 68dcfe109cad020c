// The script engine's module source handling under libFuzzer: the rewrite
// of CommonJS lines must give what the three regular expressions it replaces
// give (compared on short inputs only, where the regular expressions cannot
// overflow the stack), and an import path made of the input's first line
// must resolve inside the project folder or not at all.
#include "ModuleSource.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

using namespace OstrelIot::Scripter;
namespace fs = std::filesystem;

namespace {

// The length up to which the input is compared with the regular expressions.
constexpr std::size_t COMPARED_BYTES = 256;

struct Project {
    fs::path root;  // the scripts' folder, inside the project folder
    Project() {
        char folder[] = "/tmp/module-source-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        auto const project = fs::weakly_canonical(folder) / "project";
        root = project / "scripter";
        fs::create_directories(root / "tasks");
        fs::create_directory_symlink("/etc", root / "outside");
    }
};

bool inside(fs::path const& path, fs::path const& folder) {
    auto const [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static Project const project;
    std::string const text(reinterpret_cast<char const*>(data), size);

    auto const rewritten = preProcessNodeJs(text);
    if (size <= COMPARED_BYTES) {
        static std::regex const moduleExport(R"re(module\.exports\.(.*?) = (\w*?);)re");
        static std::regex const moduleImport(R"re(var (.*?) = require\("(.*?)"\);)re");
        static std::regex const moduleAliasExport(R"re(module.exports.(.*?) = (___scriptBase\.)(.*?);)re");
        auto expected = std::regex_replace(text, moduleExport, "export {$2 as $1};");
        expected = std::regex_replace(expected, moduleImport, "import * as $1 from '$2';");
        expected = std::regex_replace(expected, moduleAliasExport, "export {$3 as $1} from './scriptBase.js';");
        if (rewritten != expected) std::abort();
    }

    auto const specifier = text.substr(0, std::min(text.find('\n'), text.find('\0')));
    for (auto const& base : {std::optional<fs::path>(), std::optional<fs::path>(project.root / "tasks" / "a.js")}) {
        auto const resolved = resolveModulePath(project.root, specifier, base);
        if (auto const* path = std::get_if<fs::path>(&resolved)) {
            if (!inside(*path, project.root.parent_path()) || path->native().size() >= MAX_MODULE_PATH_BYTES)
                std::abort();
        }
    }
    return 0;
}
