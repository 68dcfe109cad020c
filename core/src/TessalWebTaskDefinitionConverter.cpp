/*
 * Reads the script cycle time and the list of script tasks from a JSON document. The public
 * fromJson hands the work to readTasks and rewraps its exceptions in one message. Bad data in a
 * task fails the whole file, whereas a well-formed task with an unsupported condition is logged
 * and left out.
 */
#include "ostrel/core/TessalWebTaskDefinitionConverter.hpp"

#include "ostrel/core/ConverterHelper.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace OstrelIot {

namespace {

bool isSupportedCondition(std::int32_t condition) { return condition == 0 || condition == 17 || condition == 18; }

TaskDefinition readTasks(nlohmann::json const& file) {
    TaskDefinition definition;
    definition.scriptCycleTimer =
        ConverterHelper::getInteger<std::uint16_t>(file.at("serviceParameter").at("scriptCycleTimer"));
    // A project without scripts may leave the list out.
    auto const tasks = file.find("tasks");
    if (tasks == file.end() || tasks->is_null()) {
        return definition;
    }
    for (auto const& task : ConverterHelper::getArray(*tasks)) {
        TaskEntry entry;
        entry.intervall = ConverterHelper::getInteger<std::uint16_t>(task.at("intervall"));
        entry.name = task.at("name").get<std::string>();
        if (entry.name.empty()) {
            // The name is checked before the condition, so an unnamed task fails the file even if
            // its condition would have had it skipped.
            throw std::runtime_error("Task name is empty. Use a valid name");
        }
        entry.scriptname = task.at("scriptname").get<std::string>();
        if (entry.scriptname.empty()) {
            throw std::runtime_error("Task scriptname is empty. Use a valid name");
        }
        auto const condition = ConverterHelper::getInteger<std::int32_t>(task.at("condition"));
        if (!isSupportedCondition(condition)) {
            spdlog::warn("system: Task {} condition {} not supported", entry.name, condition);
            continue;
        }
        // Only 0, 17 or 18 gets this far, so the cast to unsigned cannot change the value.
        entry.condition = static_cast<std::uint32_t>(condition);
        definition.tasks.push_back(std::move(entry));
    }
    return definition;
}

}  // namespace

TaskDefinition TessalWebTaskDefinitionConverter::fromJson(nlohmann::json const& file) {
    // JSON access errors and the empty-name errors above both derive from std::exception, so
    // callers see one std::runtime_error with the cause appended.
    try {
        return readTasks(file);
    } catch (std::exception const& error) {
        throw std::runtime_error(fmt::format("Scripter task configuration is invalid. {}", error.what()));
    }
}

}  // namespace OstrelIot
