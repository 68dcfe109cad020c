/*
 * Keeps header fields as an ordered list in which a name may repeat, and compares names ignoring
 * ASCII case only, whatever the locale.
 */
#include "ostrel/web/Headers.hpp"

#include <algorithm>

namespace OstrelIot::Web {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmedField(std::string_view text) {
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    // For " ab " first is 1 and the last non-blank is 2, so the length is 2.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void Headers::add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    // Must come before add, which moves name away. Earlier fields of that name all go, so one is
    // left.
    std::erase_if(fields, [&name](Field const& field) { return equalsIgnoringCase(field.first, name); });
    add(std::move(name), std::move(value));
}

std::string const* Headers::find(std::string_view name) const {
    for (auto const& [fieldName, value] : fields) {
        // Points into the list, so changing the fields can leave it dangling. The first of
        // repeated fields wins.
        if (equalsIgnoringCase(fieldName, name)) return &value;
    }
    return nullptr;
}

}  // namespace OstrelIot::Web
