#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot {

// The header kind of a record table.
enum class DataHeaderType : std::int32_t { Default = 0, Order = 1, Recipe = 2, NoHeader = 3 };

enum class DataStorageType : std::int32_t {
    DataServer = 0,
    DataServerSingleTable = 1,
    ODBC = 2,
    ODBCSingleTable = 3,
    External = 4,
    ExternalSingleTable = 5,
};

// One tag column of a record table.
struct LoggedTag {
    // Unique tag id (tag id, "_", element index).
    std::string tagId;
    std::string dbColumName;

    bool operator==(LoggedTag const&) const = default;
};

// A record table.
struct DataManagementDefinition {
    std::string id;
    std::string name;
    DataHeaderType headerType = DataHeaderType::Default;
    bool checksum = false;
    std::optional<bool> fdaConform;
    std::vector<LoggedTag> tags;

    bool operator==(DataManagementDefinition const&) const = default;

    // Project texts of the header and storage kinds.
    static std::map<std::string, DataHeaderType> const dataHeaderTypes;
    static std::map<std::string, DataStorageType> const dataStorageTypes;

    // Whether the tag columns differ, regardless of their order; a changed
    // column means the table's schema must change.
    static bool TagsChanged(DataManagementDefinition const& a, DataManagementDefinition const& b);
    // The text of a header kind; throws std::out_of_range for a value outside
    // the table.
    static std::string dataHeaderTypeName(DataHeaderType type);
};

// A view on a record table.
struct DataViewDefinition {
    std::string id;
    std::string dataManagementId;
    std::optional<std::string> selectionFilterId;
    std::optional<std::string> dataFilterId;

    bool operator==(DataViewDefinition const&) const = default;
};

}  // namespace OstrelIot
