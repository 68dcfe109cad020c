/*
 * Decides which names may stand in a statement text and puts them between double quotes. The
 * column check is the base, and the table check adds the reserved prefix to it. The two throwing
 * quoters run their check first and then share quotedOwnName, which refuses nothing itself.
 * firstInvalidIdentifier applies the same checks without throwing, so that a whole definition can
 * be judged before a statement is built from it.
 */
#include "SqlIdentifier.hpp"

#include "DmTableCreatorHelper.hpp"

#include <fmt/format.h>
#include <utf8.h>

#include <algorithm>
#include <cctype>

namespace OstrelIot::DataManagement {

namespace {

bool breaksQuoting(char c) {
    // Where char is signed, the bytes of "ö" (0xC3 0xB6) would be negative, thus below 0x20, and
    // be refused as control characters.
    auto const u = static_cast<unsigned char>(c);
    return c == '"' || u < 0x20 || u == 0x7f;
}

bool reservedTableName(std::string_view name) {
    constexpr std::string_view prefix = "sqlite_";
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool isSqlName(std::string_view name) {
    if (name.empty()) return false;
    if (std::any_of(name.begin(), name.end(), breaksQuoting)) return false;
    return utf8::is_valid(name.begin(), name.end());
}

bool isSqlTableName(std::string_view name) { return isSqlName(name) && !reservedTableName(name); }

std::optional<std::string> firstInvalidIdentifier(DataManagementDefinition const& definition) {
    auto const table = DataManagementHelper::GetTableName(definition, 0);
    if (!isSqlTableName(table)) return table;
    for (auto const& tag : definition.tags) {
        if (!isSqlName(tag.dbColumName)) return tag.dbColumName;
    }
    return std::nullopt;
}

InvalidIdentifier::InvalidIdentifier(std::string const& name)
    : std::invalid_argument(fmt::format("'{}' is not a valid SQL name", name)), identifier(name) {}

std::string quotedOwnName(std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    for (char c : name) {
        // The name a"b becomes "a""b". A name that passed isSqlName holds no double quote and
        // comes through unchanged.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string quotedIdentifier(std::string_view name) {
    if (!isSqlName(name)) throw InvalidIdentifier(std::string(name));
    return quotedOwnName(name);
}

std::string quotedTableName(std::string_view name) {
    if (!isSqlTableName(name)) throw InvalidIdentifier(std::string(name));
    return quotedOwnName(name);
}

}  // namespace OstrelIot::DataManagement
