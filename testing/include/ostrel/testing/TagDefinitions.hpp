#pragma once

// Header only: a test that includes it links ostrel-core.
#include "ostrel/core/TagDefinition.hpp"

#include <cstdint>
#include <string>

namespace OstrelIot::Testing {

// A tag definition as the project's tag list holds it; an internal
// ("Merker") tag unless a driver is named.
inline TagDefinition tagDefinition(std::string id, std::string name, TagType type, std::uint32_t arraySize = 0,
                                   TagValue defaultValue = 0.0, bool local = false, std::string driver = "Merker") {
    TagDefinition d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.type = type;
    d.arraySize = arraySize;
    d.defaultValue = std::move(defaultValue);
    d.local = local;
    d.driver = std::move(driver);
    return d;
}

}  // namespace OstrelIot::Testing
