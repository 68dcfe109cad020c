#include "Engine.hpp"

namespace OstrelIot::Scripter {

namespace detail {

std::uint32_t ValueTable::claim() {
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    return index;
}

std::uint32_t ValueTable::add(JS::HandleValue value, SlotKind kind) {
    auto const index = claim();
    slots_[index].value = std::make_unique<JS::PersistentRootedValue>(cx_, value);
    slots_[index].kind = kind;
    return index + 1;
}

std::uint32_t ValueTable::addScript(JS::HandleScript script) {
    auto const index = claim();
    slots_[index].value = std::make_unique<JS::PersistentRootedValue>(cx_, JS::UndefinedValue());
    slots_[index].script = std::make_unique<JS::PersistentRooted<JSScript*>>(cx_, script);
    slots_[index].kind = SlotKind::Script;
    return index + 1;
}

JSScript* ValueTable::script(std::uint32_t handle) const {
    if (handle == 0 || handle > slots_.size() || !slots_[handle - 1].script) return nullptr;
    return *slots_[handle - 1].script;
}

JS::Value ValueTable::get(std::uint32_t handle) const {
    if (handle == 0 || handle > slots_.size() || !slots_[handle - 1].value) return JS::UndefinedValue();
    return slots_[handle - 1].value->get();
}

SlotKind ValueTable::kind(std::uint32_t handle) const {
    if (handle == 0 || handle > slots_.size()) return SlotKind::Plain;
    return slots_[handle - 1].kind;
}

void ValueTable::release(std::uint32_t handle) {
    if (handle == 0 || handle > slots_.size() || !slots_[handle - 1].value) return;
    slots_[handle - 1].value.reset();
    slots_[handle - 1].script.reset();
    free_.push_back(handle - 1);
}

void ValueTable::clear() {
    slots_.clear();
    free_.clear();
}

}  // namespace detail

ScriptValue::ScriptValue(ScriptValue&& other) noexcept
    : table_(std::move(other.table_)), handle_(other.handle_), error_(other.error_) {
    other.handle_ = 0;
    other.error_ = false;
}

ScriptValue& ScriptValue::operator=(ScriptValue&& other) noexcept {
    if (this != &other) {
        release();
        table_ = std::move(other.table_);
        handle_ = other.handle_;
        error_ = other.error_;
        other.handle_ = 0;
        other.error_ = false;
    }
    return *this;
}

ScriptValue::~ScriptValue() { release(); }

void ScriptValue::release() noexcept {
    if (handle_ != 0) {
        if (auto table = table_.lock()) table->release(handle_);
    }
    handle_ = 0;
}

}  // namespace OstrelIot::Scripter
