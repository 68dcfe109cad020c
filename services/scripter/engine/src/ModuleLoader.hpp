#pragma once

// The ES modules of the project's "scripter" folder: where an import leads,
// loading and rewriting the file, compiling it once per engine.
#include "ostrel/core/IFileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"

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
                 std::shared_ptr<IFileHandling> fileHandling);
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

    JSContext* cx;
    std::shared_ptr<IProjectHelper> projectHelper;
    std::shared_ptr<IFileHandling> fileHandling;
    // Module file path to its module; the module's private value is the
    // index of its path in paths.
    std::unordered_map<std::string, std::unique_ptr<JS::PersistentRootedObject>> modules;
    std::vector<std::string> paths;
};

}  // namespace OstrelIot::Scripter::detail
