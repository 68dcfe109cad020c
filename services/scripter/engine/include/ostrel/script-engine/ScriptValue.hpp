#pragma once

#include <cstdint>
#include <memory>

namespace OstrelIot::Scripter {

namespace detail {
class ValueTable;
}
struct ValueAccess;

// Owner of one value held by the script engine: a parsed script or module, a
// function, an object or a result, or an error carrying the thrown value.
// Move-only; releases the value when destroyed. A value outliving its engine
// is released with the engine and then refers to nothing. Use it only on the
// thread of its engine.
class ScriptValue {
public:
    ScriptValue() = default;
    ScriptValue(ScriptValue&& other) noexcept;
    ScriptValue& operator=(ScriptValue&& other) noexcept;
    ScriptValue(ScriptValue const&) = delete;
    ScriptValue& operator=(ScriptValue const&) = delete;
    ~ScriptValue();

    bool empty() const { return valueHandle == 0; }
    bool isError() const { return isErrorValue; }
    std::uint32_t handle() const { return valueHandle; }

private:
    friend class ScriptInterop;
    friend struct ValueAccess;
    ScriptValue(std::weak_ptr<detail::ValueTable> table, std::uint32_t handle, bool error)
        : valueTable(std::move(table)), valueHandle(handle), isErrorValue(error) {}
    void release() noexcept;

    std::weak_ptr<detail::ValueTable> valueTable;
    std::uint32_t valueHandle = 0;
    bool isErrorValue = false;
};

}  // namespace OstrelIot::Scripter
