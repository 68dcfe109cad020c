#pragma once

#include "ostrel/broker/IScripterUpdateHandler.hpp"
#include "ostrel/script-engine/FunctionMap.hpp"
#include "ostrel/script-engine/PictureNames.hpp"
#include "ostrel/script-engine/ScriptInterop.hpp"

#include "ostrel/core/LogText.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace OstrelIot::Scripter {

// Builds the script object "___systemCalls" with one method per system call
// (each also a global function of its name), fills the function map, and
// supplies "ChangePicture", which switches every operator session to another
// picture.
class ScriptSystemFunctions {
public:
    ScriptSystemFunctions(std::shared_ptr<IScripterUpdateHandler> updateHandler,
                          std::shared_ptr<IPictureNames> pictureNames);

    // True when "___systemCalls" is complete and published.
    bool registerSystemFunctions(ScriptInterop& interop, FunctionMap& map);
    bool registerLib(ScriptInterop& interop, FunctionMap& map, ScriptValue const& object);
    // Throws std::logic_error "try to replace unknown method".
    void replaceLibFunction(FunctionMap& map, std::string const& name, SystemCallFunction callable);
    bool createInstanceFromObject(ScriptInterop& interop, ScriptValue const& object);
    bool createObjectMethod(ScriptInterop& interop, ScriptValue const& object, std::string const& name,
                            FunctionDesc const& desc);
    ScriptValue createEmptyObject(ScriptInterop& interop);

    // int 0, or int -1 for fewer than two arguments, a second argument that
    // is no number, no picture of that number, or a change past the bound.
    SystemCallValue ChangePicture(SystemCallValues values);

    // Picture changes a second, of all scripts together. Each goes to every
    // operator screen; no operator follows more, and a script that changes
    // pictures in a loop would queue messages at every screen without end.
    static constexpr std::size_t MAX_PICTURE_CHANGES_PER_SECOND = 10;

private:
    std::shared_ptr<IScripterUpdateHandler> updateHandler;
    std::shared_ptr<IPictureNames> pictureNames;
    std::chrono::steady_clock::time_point changesSince{};
    std::size_t changesInSecond = 0;
    LogRepeatLimiter refusalLog;
};

}  // namespace OstrelIot::Scripter
