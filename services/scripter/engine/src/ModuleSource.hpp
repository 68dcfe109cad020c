#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace OstrelIot::Scripter {

// Rewrites the CommonJS lines of a module into ES module syntax:
//   module.exports.a = b;                  -> export {b as a};
//   var a = require("m");                  -> import * as a from 'm';
//   module.exports.a = ___scriptBase.b;    -> export {b as a} from './scriptBase.js';
// The three rewrites run in this order over the whole text, each as a
// leftmost, shortest match within one line. Hand-written matchers: a module
// is outside text, and a recursive regular expression over a long line
// overflows the stack.
std::string preProcessNodeJs(std::string_view text);

// A module path of this many bytes or more does not resolve.
inline constexpr std::size_t MAX_MODULE_PATH_BYTES = 255;

// Where an import leads: relative to the importing module file's folder, or
// to the script root for code without a file. The result stays inside the
// project folder (the script root's parent); otherwise, or when it is too
// long, the error text names the module.
std::variant<std::filesystem::path, std::string> resolveModulePath(
    std::filesystem::path const& scriptRoot, std::string const& specifier,
    std::optional<std::filesystem::path> const& baseFile);

}  // namespace OstrelIot::Scripter
