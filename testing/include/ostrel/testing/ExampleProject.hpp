#pragma once

#include "ostrel/testing/TempDirectory.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>

namespace OstrelIot::Testing {

// The bundled example project, read straight from the source tree.
inline std::filesystem::path exampleProjectFolder() {
    return sourceDirectory() / "examples" / "projects" / "ExamplePlant";
}

inline nlohmann::json readExampleJson(std::string const& relativePath) {
    return nlohmann::json::parse(readTextFile(exampleProjectFolder() / relativePath));
}

// A plant's tags: the example's tags over and over, `count` of them, each
// with a name, file index and unique id of its own, in the engineering
// tool's form ({"Tags": [...]}). 10,000 of them take 8.4 MiB indented by 4.
inline nlohmann::json plantTags(std::size_t count) {
    auto const example = readExampleJson("Tags.json").at("Tags");
    auto tags = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
        auto tag = example.at(i % example.size());
        tag["FileIndex"] = i;
        tag["UniqueId"] = 10'000 + i;
        tag["Name"] = tag["Name"].get<std::string>() + std::to_string(i);
        tags.push_back(std::move(tag));
    }
    return {{"Tags", std::move(tags)}};
}

// Appends a placeholder of a text tag ("%TName%") to every text of one of a
// project's alerts, so that each alert raised captures the tag's value.
inline void showTextTagInAlert(std::filesystem::path const& project, int alertNumber, std::string const& tagName) {
    auto const file = project / "Messages.json";
    auto messages = nlohmann::json::parse(readTextFile(file));
    auto const placeholder = " %T" + tagName + "%";
    for (auto& message : messages["messages"]) {
        if (message["number"] != alertNumber) continue;
        auto& text = message["messageText"];
        text["DefaultValue"]["Value"] = text["DefaultValue"]["Value"].get<std::string>() + placeholder;
        for (auto& translated : text["TextValue"]) {
            translated["Value"] = translated["Value"].get<std::string>() + placeholder;
        }
    }
    writeTextFile(file, messages.dump(4));
}

}  // namespace OstrelIot::Testing
