#pragma once

// The ES modules of the project's "scripter" folder: where an import leads,
// loading and rewriting the file, compiling it once per engine.
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/script-engine/ScriptInterop.hpp"

#include <jsapi.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::Scripter::detail {

class ModuleLoader {
public:
    // Becomes the context's module resolve hook.
    ModuleLoader(JSContext* cx, std::shared_ptr<IProjectHelper> projectHelper,
                 std::shared_ptr<IFileHandling> fileHandling, EngineLimits const& limits);
    ModuleLoader(ModuleLoader const&) = delete;
    ModuleLoader& operator=(ModuleLoader const&) = delete;

    // The project's "scripter" folder; throws "projectHelper is null".
    std::filesystem::path scriptRoot() const;
    // A module of that source, without a file for a null name; null with
    // the engine's exception pending when it does not compile.
    JSObject* compile(std::string const& source, char const* fileName) const;

private:
    static JSObject* onResolve(JSContext* cx, JS::HandleValue referencingPrivate, JS::HandleObject moduleRequest);
    JSObject* resolve(JS::HandleValue referencingPrivate, JS::HandleObject moduleRequest);
    // The file of the importing module; none for code without a file.
    std::optional<std::filesystem::path> importingFile(JS::HandleValue referencingPrivate) const;
    // The module file's text, within the bounds; throws std::length_error
    // naming the bound, before the file is read when its size tells.
    std::string readWithin(std::string const& path);

    JSContext* cx;
    std::shared_ptr<IProjectHelper> projectHelper;
    std::shared_ptr<IFileHandling> fileHandling;
    // Module file path to its module; the module's private value is the
    // index of its path in paths.
    std::unordered_map<std::string, std::unique_ptr<JS::PersistentRootedObject>> modules;
    std::vector<std::string> paths;
    std::size_t moduleBytes;
    std::size_t allModulesBytes;
    // The bytes of the module files read so far, each counted once.
    std::size_t loadedBytes = 0;
};

}  // namespace OstrelIot::Scripter::detail
