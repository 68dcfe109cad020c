/*
 * Holds one value of a driver tag: a bool or a number lies in the object itself, a text or an
 * array in a constant payload behind a shared pointer. The kind flags decide which getter may be
 * called; one that does not fit throws std::logic_error before it touches the data.
 */
#include "ostrel/driver/TagValue.hpp"

#include <stdexcept>

namespace {

[[noreturn]] void wrongKind() { throw std::logic_error("Value is not of the given type"); }

}  // namespace

TagValue::TagValue(std::string text)
    : isString(true), data(std::make_shared<Payload const>(std::in_place_type<std::string>, std::move(text))) {}

TagValue::TagValue(std::vector<bool> values) {
    // An array of one element becomes a scalar: {true} answers getBool(), and getBoolArray()
    // throws. An empty array stays an array.
    if (values.size() == 1) {
        isBool = true;
        boolean = values.front();
        return;
    }
    isBoolArray = isArray = true;
    data = std::make_shared<Payload const>(std::in_place_type<std::vector<bool>>, std::move(values));
}

TagValue::TagValue(std::vector<double> values) {
    // As with bools: {4.0} is the number 4.0, with isArray left alone.
    if (values.size() == 1) {
        isNumber = true;
        number = values.front();
        return;
    }
    isNumberArray = isArray = true;
    data = std::make_shared<Payload const>(std::in_place_type<std::vector<double>>, std::move(values));
}

bool TagValue::getBool() const {
    if (!isBool) wrongKind();
    return boolean;
}

double TagValue::getNumber() const {
    if (!isNumber) wrongKind();
    return number;
}

std::string const& TagValue::getString() const {
    if (!isString) wrongKind();
    return std::get<std::string>(*data);
}

std::vector<bool> const& TagValue::getBoolArray() const {
    if (!isBoolArray) wrongKind();
    return std::get<std::vector<bool>>(*data);
}

std::vector<double> const& TagValue::getNumberArray() const {
    if (!isNumberArray) wrongKind();
    return std::get<std::vector<double>>(*data);
}

std::size_t TagValue::heldBytes() const {
    if (!data) return 0;
    if (isString) return getString().capacity();
    // Shared payloads are counted whole by every holder: a bound then never
    // counts less than a queue could keep alive.
    if (isBoolArray) return getBoolArray().capacity() / 8 + sizeof(Payload);
    // With room for 3 doubles of 8 bytes this is 24 plus the payload object.
    if (isNumberArray) return getNumberArray().capacity() * sizeof(double) + sizeof(Payload);
    return sizeof(Payload);
}
