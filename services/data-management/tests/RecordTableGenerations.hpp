#pragma once

#include "ostrel/core/DataManagementDefinition.hpp"

#include <optional>
#include <string>

namespace OstrelIot::DataManagement::Testing {

// The definition the crash test's changer moves through: generation g
// renames the table to Plant<g>, cycles the header kind through Default,
// Order, Recipe and NoHeader, renames the column of tag 2_1_0 to Temp<g>
// and adds the column X<g>.
inline DataManagementDefinition generation(int g) {
    static DataHeaderType const kinds[] = {DataHeaderType::Default, DataHeaderType::Order, DataHeaderType::Recipe,
                                           DataHeaderType::NoHeader};
    DataManagementDefinition d;
    d.id = "plant";
    d.name = "Plant" + std::to_string(g);
    d.headerType = kinds[g % 4];
    d.tags = {{"2_1_0", "Temp" + std::to_string(g)}, {"1_2_0", "Run"}};
    for (int i = 1; i <= g; ++i) d.tags.push_back({"2_" + std::to_string(100 + i) + "_0", "X" + std::to_string(i)});
    return d;
}

// The generation a table name belongs to ("Plant7" or "DmPlant8").
inline std::optional<int> generationOfTable(std::string name) {
    if (name.rfind("Dm", 0) == 0) name.erase(0, 2);
    if (name.rfind("Plant", 0) != 0 || name.size() == 5) return std::nullopt;
    auto const digits = name.substr(5);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoi(digits);
}

}  // namespace OstrelIot::DataManagement::Testing
