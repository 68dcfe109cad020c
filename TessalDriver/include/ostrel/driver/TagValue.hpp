#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// A value read from or written to a device: a bool, a number, a text, a bool
// array or a number array, or nothing. Immutable: copies share the payload,
// so the polling driver can remember the last value of every element and
// hand it on without copying texts or arrays, and copies may live on several
// threads at once.
//
// Bools and numbers are held inline rather than behind the shared pointer:
// they are just as immutable, and a poll of thousands of numeric elements
// then allocates nothing for its values.
class TagValue {
public:
    using Payload = std::variant<std::string, std::vector<bool>, std::vector<double>>;

    TagValue() = default;
    explicit TagValue(bool flag) : isBool(true), boolean(flag) {}
    explicit TagValue(double number) : isNumber(true), number(number) {}
    explicit TagValue(std::string text);
    // Without it a literal would pick the bool constructor.
    explicit TagValue(char const* text) : TagValue(std::string(text)) {}
    // One element gives a scalar; any other length (none included) an array.
    explicit TagValue(std::vector<bool> values);
    explicit TagValue(std::vector<double> values);

    // Exactly one of the kind flags is set, or none for "no value";
    // isArray goes with isBoolArray or isNumberArray.
    bool isBool = false;
    bool isNumber = false;
    bool isString = false;
    bool isBoolArray = false;
    bool isNumberArray = false;
    bool isArray = false;

    bool hasKind() const { return isBool || isNumber || isString || isBoolArray || isNumberArray; }

    // Reading another kind than the flags name fails with a logic error.
    bool getBool() const;
    double getNumber() const;
    std::string const& getString() const;
    std::vector<bool> const& getBoolArray() const;
    std::vector<double> const& getNumberArray() const;

    // What the value holds beyond its own size (a text's or an array's
    // storage), so that a queue of values can be bounded in bytes whatever
    // kind each one is.
    std::size_t heldBytes() const;

    // Whether two values share one payload (copies do); for tests.
    bool sharesPayloadWith(TagValue const& other) const { return data && data == other.data; }

private:
    bool boolean = false;
    double number = 0.0;
    std::shared_ptr<Payload const> data;
};
