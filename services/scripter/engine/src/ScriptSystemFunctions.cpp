/*
 * Gives scripts the native system calls as methods of one global object and records each in a
 * function map. Registration fills object and map from the library, then swaps the callable of one
 * map entry for a member of this class, and sets the global last, so a failure on the way leaves
 * scripts without it. That member turns a picture number into a name and broadcasts the change,
 * within a budget per second that this object counts.
 */
#include "ostrel/script-engine/ScriptSystemFunctions.hpp"

#include "ostrel/script-engine/SystemCallLib.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace OstrelIot::Scripter {

ScriptSystemFunctions::ScriptSystemFunctions(std::shared_ptr<IScripterUpdateHandler> updateHandler,
                                             std::shared_ptr<IPictureNames> pictureNames)
    : updateHandler(std::move(updateHandler)), pictureNames(std::move(pictureNames)) {}

bool ScriptSystemFunctions::registerSystemFunctions(ScriptInterop& interop, FunctionMap& map) {
    auto object = createEmptyObject(interop);
    if (object.isError()) return false;
    if (!registerLib(interop, map, object)) return false;
    // Has to follow registerLib, since the replacement throws for a name the map does not hold
    // yet. The callable keeps a bare pointer to this object, which must therefore outlive the map
    // entry.
    replaceLibFunction(map, "ChangePicture", [this](SystemCallValues& values) { return ChangePicture(values); });
    return createInstanceFromObject(interop, object);
}

bool ScriptSystemFunctions::registerLib(ScriptInterop& interop, FunctionMap& map, ScriptValue const& object) {
    SystemCalls::SystemCallLib const library;
    for (auto const& entry : library.entries()) {
        auto desc = interop.registerSystemFunction(entry.name, entry.function);
        // The method takes its function value from desc, so this comes before desc is moved into
        // the map. A failure leaves the entries registered so far in the map.
        if (!createObjectMethod(interop, object, entry.name, desc)) return false;
        map.registerFunction(std::move(desc));
    }
    return true;
}

void ScriptSystemFunctions::replaceLibFunction(FunctionMap& map, std::string const& name, SystemCallFunction callable) {
    // The name is searched entry by entry, and the first match ends the search. Only the entry's
    // callable changes; the function value already set on the object stays.
    for (auto& [id, desc] : map.entries()) {
        if (desc.name == name) {
            desc.callable = std::move(callable);
            return;
        }
    }
    throw std::logic_error("try to replace unknown method");
}

bool ScriptSystemFunctions::createInstanceFromObject(ScriptInterop& interop, ScriptValue const& object) {
    return interop.setGlobalProperty("___systemCalls", object);
}

bool ScriptSystemFunctions::createObjectMethod(ScriptInterop& interop, ScriptValue const& object,
                                               std::string const& name, FunctionDesc const& desc) {
    return interop.setMethod(object, name, desc.functionValue);
}

ScriptValue ScriptSystemFunctions::createEmptyObject(ScriptInterop& interop) { return interop.createEmptyObject(); }

SystemCallValue ScriptSystemFunctions::ChangePicture(SystemCallValues values) {
    SystemCallValue const failed = SystemCallVariant{std::int32_t{-1}};
    // The picture number is the second argument; the first must be there but is not read. A
    // refusal returns -1, a sent change 0.
    if (values.size() < 2 || !values[1]) return failed;
    std::int32_t number = 0;
    if (auto const* whole = std::get_if<std::int32_t>(&*values[1])) {
        number = *whole;
    } else if (auto const* real = std::get_if<double>(&*values[1])) {
        // Converting a double outside the int32 range is undefined in C++, so the number is cut
        // toward zero and clamped first: 3.9 gives 3, -3.9 gives -3, 1e10 gives 2147483647, and
        // NaN gives 0.
        auto const truncated = std::trunc(*real);
        if (std::isnan(truncated)) {
            number = 0;
        } else if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
            number = std::numeric_limits<std::int32_t>::max();
        } else if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
            number = std::numeric_limits<std::int32_t>::min();
        } else {
            number = static_cast<std::int32_t>(truncated);
        }
    } else {
        return failed;
    }
    auto const name = pictureNames->getPictureName(number);
    if (name.empty()) return failed;
    auto const now = std::chrono::steady_clock::now();
    // A window starts with the first named picture asked for at least a second after the previous
    // window's start. Refused calls neither count nor prolong it.
    if (now - changesSince >= std::chrono::seconds(1)) {
        changesSince = now;
        changesInSecond = 0;
    }
    if (changesInSecond >= MAX_PICTURE_CHANGES_PER_SECOND) {
        if (auto const note = refusalLog.admit("picture changes")) {
            spdlog::warn("scripter: ChangePicture refused: scripts changed pictures {} times within a second{}",
                         MAX_PICTURE_CHANGES_PER_SECOND, *note);
        }
        return failed;
    }
    ++changesInSecond;
    // An object's keys serialise in key order: "options" before "type".
    nlohmann::json message = {{"options", {{"name", name}}}, {"type", "changePicture"}};
    updateHandler->sendBroadcastScriptNotification({std::move(message)});
    return SystemCallVariant{std::int32_t{0}};
}

}  // namespace OstrelIot::Scripter
