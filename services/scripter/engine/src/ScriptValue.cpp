/*
 * Keeps engine values alive for C++ holders: a table roots each value in a slot, and a holder
 * carries only the slot's handle. A handle is the slot index plus one, so 0 stands for no value.
 * Holders reach the table through a weak pointer, so one that outlives the table releases nothing.
 */
#include "Engine.hpp"

namespace OstrelIot::Scripter {

namespace detail {

std::uint32_t ValueTable::claim() {
    std::uint32_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.back();
        freeSlots.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots.size());
        slots.emplace_back();
    }
    return index;
}

std::uint32_t ValueTable::add(JS::HandleValue value, SlotKind kind) {
    auto const index = claim();
    slots[index].value = std::make_unique<JS::PersistentRootedValue>(cx, value);
    slots[index].kind = kind;
    return index + 1;
}

std::uint32_t ValueTable::addScript(JS::HandleScript script) {
    auto const index = claim();
    // The undefined value marks the slot as taken: release skips a slot without a value, and the
    // script would stay rooted.
    slots[index].value = std::make_unique<JS::PersistentRootedValue>(cx, JS::UndefinedValue());
    slots[index].script = std::make_unique<JS::PersistentRooted<JSScript*>>(cx, script);
    slots[index].kind = SlotKind::Script;
    return index + 1;
}

JSScript* ValueTable::script(std::uint32_t handle) const {
    if (handle == 0 || handle > slots.size() || !slots[handle - 1].script) return nullptr;
    return *slots[handle - 1].script;
}

JS::Value ValueTable::get(std::uint32_t handle) const {
    if (handle == 0 || handle > slots.size() || !slots[handle - 1].value) return JS::UndefinedValue();
    return slots[handle - 1].value->get();
}

SlotKind ValueTable::kind(std::uint32_t handle) const {
    if (handle == 0 || handle > slots.size()) return SlotKind::Plain;
    return slots[handle - 1].kind;
}

void ValueTable::release(std::uint32_t handle) {
    // A slot without a value is already free. Listing its index twice would let two later claims
    // share one slot.
    if (handle == 0 || handle > slots.size() || !slots[handle - 1].value) return;
    slots[handle - 1].value.reset();
    slots[handle - 1].script.reset();
    freeSlots.push_back(handle - 1);
}

void ValueTable::clear() {
    // Drops the roots, which must happen while the context lives. Handles still held then fail the
    // range checks as long as the table stays empty.
    slots.clear();
    freeSlots.clear();
}

}  // namespace detail

ScriptValue::ScriptValue(ScriptValue&& other) noexcept
    : valueTable(std::move(other.valueTable)), valueHandle(other.valueHandle), isErrorValue(other.isErrorValue) {
    // With handle 0 the source's destructor leaves the slot to its new holder.
    other.valueHandle = 0;
    other.isErrorValue = false;
}

ScriptValue& ScriptValue::operator=(ScriptValue&& other) noexcept {
    if (this != &other) {
        // The old slot goes back before its handle is overwritten.
        release();
        valueTable = std::move(other.valueTable);
        valueHandle = other.valueHandle;
        isErrorValue = other.isErrorValue;
        other.valueHandle = 0;
        other.isErrorValue = false;
    }
    return *this;
}

ScriptValue::~ScriptValue() { release(); }

void ScriptValue::release() noexcept {
    if (valueHandle != 0) {
        if (auto table = valueTable.lock()) table->release(valueHandle);
    }
    valueHandle = 0;
}

}  // namespace OstrelIot::Scripter
