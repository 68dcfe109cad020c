#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot::Web {

// Header fields of a request or an answer, in the order they were given.
// Field names compare without regard to letter case, as HTTP defines them.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    // The field as the only one of its name: a field given before is replaced.
    void set(std::string name, std::string value);
    // The value of the first field with that name, or nullptr.
    std::string const* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    auto begin() const { return fields.begin(); }
    auto end() const { return fields.end(); }
    std::size_t size() const { return fields.size(); }
    bool empty() const { return fields.empty(); }
    void reserve(std::size_t count) { fields.reserve(count); }

private:
    std::vector<Field> fields;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);
// A field's value, or a part of it, without the blanks and tabs around it.
std::string_view trimmedField(std::string_view text);

}  // namespace OstrelIot::Web
