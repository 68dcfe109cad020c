#pragma once

#include "ostrel/broker/IScripterUpdateHandler.hpp"
#include "ostrel/script-engine/FunctionMap.hpp"
#include "ostrel/script-engine/PictureNames.hpp"
#include "ostrel/script-engine/ScriptInterop.hpp"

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
    // is no number, or no picture of that number.
    SystemCallValue ChangePicture(SystemCallValues values);

private:
    std::shared_ptr<IScripterUpdateHandler> updateHandler;
    std::shared_ptr<IPictureNames> pictureNames;
};

}  // namespace OstrelIot::Scripter
