#pragma once

#include "ostrel/core/TagDefinition.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace OstrelIot {

// Reads one tag of the engineering tool's "Tags.json". Every reader raises on
// the first missing key or mistyped value (the JSON library's errors, or the
// table lookup's std::out_of_range); the loader decides what is dropped.
class TessalWebTagDefinitionConverter {
public:
    using AttributeReader = void (*)(nlohmann::json const& element, TagDefinition& definition);

    static std::map<std::string, TagType> const tagTypes;
    static std::map<std::string, IOType> const ioTypes;
    static std::map<TagType, AttributeReader> const typeFuncs;
    // Designer driver id to the driver's service name ("Merker" for internal tags).
    static std::map<std::string, std::string> const drivers;

    static TagDefinition fromJson(nlohmann::json const& element);
    static void addDriverParameters(nlohmann::json const& element, TagDefinition& definition);
    static void addBooleanAttributes(nlohmann::json const& element, TagDefinition& definition);
    static void addNumberAttributes(nlohmann::json const& element, TagDefinition& definition);
    static void addStringAttributes(nlohmann::json const& element, TagDefinition& definition);
};

}  // namespace OstrelIot
