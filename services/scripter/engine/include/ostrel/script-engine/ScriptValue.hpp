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

    bool empty() const { return handle_ == 0; }
    bool isError() const { return error_; }
    std::uint32_t handle() const { return handle_; }

private:
    friend class ScriptInterop;
    friend struct ValueAccess;
    ScriptValue(std::weak_ptr<detail::ValueTable> table, std::uint32_t handle, bool error)
        : table_(std::move(table)), handle_(handle), error_(error) {}
    void release() noexcept;

    std::weak_ptr<detail::ValueTable> table_;
    std::uint32_t handle_ = 0;
    bool error_ = false;
};

}  // namespace OstrelIot::Scripter
