#pragma once

#include "ostrel/core/FileHandling.hpp"
#include "ostrel/core/IProjectHelper.hpp"
#include "ostrel/script-engine/FunctionMap.hpp"
#include "ostrel/script-engine/ScriptInterop.hpp"
#include "ostrel/testing/TempDirectory.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace OstrelIot::Scripter::Testing {

// A project folder of the test's own: its scripts live in "scripter".
class FixedProjectHelper final : public IProjectHelper {
public:
    explicit FixedProjectHelper(std::filesystem::path folder) : folder(std::move(folder)) {}
    std::filesystem::path getCurrentProjectDirectory() const override { return folder; }
    void setCurrentProject(std::string const&) const override {}
    std::string getCurrentProjectName() const override { return folder.filename().string(); }
    std::string getCurrentProjectVersion() const override { return {}; }
    std::unordered_set<std::string> getAllProjectNames() const override { return {getCurrentProjectName()}; }
    void deleteProject(std::string const&) const override {}

private:
    std::filesystem::path folder;
};

// The project's files as they are, with the names of the files read whole
// as text: what the engine read, and what it left unread.
class ReadRecordingFiles final : public IFileHandling {
public:
    void writeJson(nlohmann::json const& json, std::filesystem::path const& path) const override {
        real.writeJson(json, path);
    }
    nlohmann::json readJson(std::filesystem::path const& path) const override { return real.readJson(path); }
    void writeString(std::string const& text, std::filesystem::path const& path) const override {
        real.writeString(text, path);
    }
    std::string readString(std::filesystem::path const& path) const override {
        {
            std::lock_guard lock(mutex);
            read.insert(path.filename().string());
        }
        return real.readString(path);
    }
    std::string readBinaryAsString(std::filesystem::path const& path) const override {
        return real.readBinaryAsString(path);
    }
    void deleteFile(std::filesystem::path const& path) const override { real.deleteFile(path); }
    bool exists(std::filesystem::path const& path) const override { return real.exists(path); }
    std::fstream openFileStream(std::filesystem::path const& path, std::ios_base::openmode mode) const override {
        return real.openFileStream(path, mode);
    }
    void writeStringToFilestream(std::fstream& stream, std::string const& text) const override {
        real.writeStringToFilestream(stream, text);
    }
    void writeByteSpanToFilestream(std::fstream& stream, std::span<std::uint8_t const> bytes) const override {
        real.writeByteSpanToFilestream(stream, bytes);
    }
    void writeByteVectorToFilestream(std::fstream& stream, std::vector<std::uint8_t> const& bytes) const override {
        real.writeByteVectorToFilestream(stream, bytes);
    }

    bool wasRead(std::string const& fileName) const {
        std::lock_guard lock(mutex);
        return read.contains(fileName);
    }

private:
    FileHandling real;
    mutable std::mutex mutex;
    mutable std::set<std::string> read;
};

// The loop guard the tests set: a tick per millisecond of the engine thread's
// computing and an abort at the 51st. No finite test script comes near it,
// also under the sanitizers on a busy machine (a budget of 3 ticks once
// aborted the creation of an error object there), and an endless loop still
// ends in about 50 ms of computing.
inline constexpr unsigned kGuardTickMicroseconds = 1000;
inline constexpr unsigned kGuardTicks = 50;

// One engine over a temporary project, standing in for the script context:
// it runs the natives' callables through a function map.
class EngineHarness : public IScriptInterop, public IScriptTagInterop {
public:
    explicit EngineHarness(EngineLimits limits = {})
        : project(temp.path() / "project"),
          files(std::make_shared<ReadRecordingFiles>()),
          interop(std::make_shared<FixedProjectHelper>(project), files, limits) {
        std::filesystem::create_directories(project / "scripter");
        interop.initDataManager(this, this);
    }

    SystemCallValue runFnc(std::uint32_t functionValue, SystemCallValues& values) override {
        return functions.run(functionValue, values);
    }
    bool getTagValues(std::unordered_map<std::string, TagValue>& values) override {
        return getTags ? getTags(values) : false;
    }
    bool setTagValues(std::unordered_map<std::string, TagValue> const& values) override {
        return setTags ? setTags(values) : false;
    }

    // Registers a system call as the system functions object would.
    void addSystemCall(std::string name, SystemCallFunction callable) {
        functions.registerFunction(interop.registerSystemFunction(std::move(name), std::move(callable)));
    }

    // Parses and runs a plain script; the text of its completion value, or
    // of its error.
    std::string evaluate(std::string const& source) {
        auto parsed = interop.parse(source, ParseKind::Script);
        if (parsed.isError()) return interop.getErrorText(parsed);
        auto result = interop.run(parsed);
        return interop.valueToString(result);
    }

    // Parses and runs a module; empty on success, else the error text.
    std::string runModule(std::string const& source) {
        auto parsed = interop.parse(source, ParseKind::Module);
        if (parsed.isError()) return interop.getErrorText(parsed);
        auto result = interop.run(parsed);
        return result.isError() ? interop.getErrorText(result) : std::string();
    }

    void writeScript(std::string const& relative, std::string const& text) const {
        OstrelIot::Testing::writeTextFile(project / "scripter" / relative, text);
    }

    OstrelIot::Testing::TempDirectory temp;
    std::filesystem::path project;
    std::shared_ptr<ReadRecordingFiles> files;
    ScriptInterop interop;
    FunctionMap functions;
    std::function<bool(std::unordered_map<std::string, TagValue>&)> getTags;
    std::function<bool(std::unordered_map<std::string, TagValue> const&)> setTags;
};

}  // namespace OstrelIot::Scripter::Testing
