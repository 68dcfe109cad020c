/*
 * Answers the engine's request for an imported module. The static hook finds the engine's loader,
 * which resolves the specifier against the importing file, looks the path up among the modules
 * already compiled, and otherwise reads, rewrites and compiles the file. The map leads from a path
 * to its module, and the vector leads back from the index stored in a module to its path, which is
 * how a nested import finds its own folder. Failures reach the script as engine errors.
 */
#include "ModuleLoader.hpp"

#include "Engine.hpp"
#include "EngineValues.hpp"
#include "ModuleSource.hpp"

#include "ostrel/core/JsonFileWithin.hpp"
#include "ostrel/core/LogText.hpp"

#include <fmt/format.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ErrorReport.h>
#include <js/Modules.h>
#include <js/SourceText.h>

#include <utf8.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::Scripter::detail {

ModuleLoader::ModuleLoader(JSContext* cx, std::shared_ptr<IProjectHelper> projectHelper,
                           std::shared_ptr<IFileHandling> fileHandling, EngineLimits const& limits)
    : cx(cx),
      projectHelper(std::move(projectHelper)),
      fileHandling(std::move(fileHandling)),
      moduleBytes(limits.moduleBytes),
      allModulesBytes(limits.allModulesBytes) {
    // The hook is set on the runtime and carries no loader of its own; onResolve takes it from
    // engineOf(cx).modules, which must be set before a module with imports is linked.
    JS::SetModuleResolveHook(JS_GetRuntime(cx), onResolve);
}

std::filesystem::path ModuleLoader::scriptRoot() const {
    if (!projectHelper) throw std::runtime_error("projectHelper is null");
    return projectHelper->getCurrentProjectDirectory() / "scripter";
}

JSObject* ModuleLoader::compile(std::string const& source, char const* fileName) const {
    JS::CompileOptions options(cx);
    if (fileName != nullptr) options.setFileAndLine(fileName, 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    // Borrowed means the engine does not take over the bytes, so source has to stay alive until
    // CompileModule returns.
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    return JS::CompileModule(cx, options, text);
}

JSObject* ModuleLoader::onResolve(JSContext* cx, JS::HandleValue referencingPrivate, JS::HandleObject moduleRequest) {
    return engineOf(cx).modules->resolve(referencingPrivate, moduleRequest);
}

std::optional<std::filesystem::path> ModuleLoader::importingFile(JS::HandleValue referencingPrivate) const {
    // Only resolve stores an index; a module that came straight from compile has none and counts
    // as code without a file.
    if (!referencingPrivate.isInt32()) return std::nullopt;
    auto const index = static_cast<std::size_t>(referencingPrivate.toInt32());
    if (index >= paths.size()) return std::nullopt;
    return std::filesystem::path(paths[index]);
}

std::string ModuleLoader::readWithin(std::string const& path) {
    if (!fileHandling) return {};
    // Subtracting at most allModulesBytes keeps the unsigned result from wrapping. With 90 of 100
    // bytes loaded and 50 allowed for one file, room and bound are both 10.
    auto const room = allModulesBytes - std::min(loadedBytes, allModulesBytes);
    auto const bound = std::min(moduleBytes, room);
    try {
        requireFileWithin(path, bound);
    } catch (std::length_error const& error) {
        // When bound equals moduleBytes the single file is too large; otherwise the total left
        // less room, and the message adds that.
        if (bound == moduleBytes) throw;
        throw std::length_error(
            fmt::format("{}: the modules loaded take {} bytes of {}", error.what(), loadedBytes, allModulesBytes));
    }
    auto text = fileHandling->readString(path);
    // The file may have changed since its size was checked, so the text itself is measured before
    // it counts.
    if (text.size() > bound) {
        throw std::length_error(fmt::format("{} grew past {} bytes while it was read",
                                            quotedForLog(std::filesystem::path(path).filename().string()), bound));
    }
    loadedBytes += text.size();
    return text;
}

// The engine asks for an imported module. Nothing may be thrown across the
// engine's frames: failures become script errors.
JSObject* ModuleLoader::resolve(JS::HandleValue referencingPrivate, JS::HandleObject moduleRequest) {
    std::string specifier;
    try {
        JS::RootedString specifierString(cx, JS::GetModuleRequestSpecifier(cx, moduleRequest));
        if (specifierString == nullptr) return nullptr;
        specifier = toUtf8(cx, specifierString);
        auto resolved = resolveModulePath(scriptRoot(), specifier, importingFile(referencingPrivate));
        if (auto const* error = std::get_if<std::string>(&resolved)) {
            JS_ReportErrorUTF8(cx, "%s", error->c_str());
            return nullptr;
        }
        auto const path = std::get<std::filesystem::path>(resolved).string();
        // Looked up by resolved path, so two spellings of one file share a module, and an import
        // cycle finds the module stored below.
        if (auto const found = modules.find(path); found != modules.end()) return *found->second;

        auto const source = preProcessNodeJs(readWithin(path));
        if (!utf8::is_valid(source.begin(), source.end())) {
            JS_ReportErrorUTF8(cx, "module \"%s\": ill UTF8 source code format", specifier.c_str());
            return nullptr;
        }
        JS::RootedObject module(cx, compile(source, path.c_str()));
        if (module == nullptr) return nullptr;
        // The index is taken before push_back, so it is the place the path gets: 0 for the first
        // module.
        JS::SetModulePrivate(module, JS::Int32Value(static_cast<std::int32_t>(paths.size())));
        paths.push_back(path);
        modules.emplace(path, std::make_unique<JS::PersistentRootedObject>(cx, module));
        return module;
    } catch (std::exception const& error) {
        JS_ReportErrorUTF8(cx, "module \"%s\" cannot be loaded: %s", specifier.c_str(), error.what());
    } catch (...) {
        JS_ReportErrorUTF8(cx, "module \"%s\" cannot be loaded", specifier.c_str());
    }
    return nullptr;
}

}  // namespace OstrelIot::Scripter::detail
