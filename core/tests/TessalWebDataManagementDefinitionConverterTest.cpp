/*
 * Checks the reading of data management tables and of the views that refer to them by id. table()
 * supplies a valid element without "fdaConform", and the tests drop or alter single keys of it. A
 * missing required key gives json::out_of_range and a wrong JSON type json::type_error, while an
 * unknown header word gives std::out_of_range, which lies outside the JSON library's exceptions.
 */
#include "ostrel/core/TessalWebDataManagementDefinitionConverter.hpp"
#include "ostrel/core/TessalWebDataViewDefinitionConverter.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using nlohmann::json;

namespace {

json table() {
    return {
        {"id", "2a8c"},
        {"name", "Recipes"},
        {"headerType", "Recipe"},
        {"checksum", true},
        {"tags", {{{"tagId", "3_9_0"}, {"dbColumName", "Product"}}, {{"tagId", "2_14_0"}, {"dbColumName", "Speed"}}}}};
}

}  // namespace

TEST(TessalWebDataManagementDefinitionConverter, ReadsTheElement) {
    auto const d = TessalWebDataManagementDefinitionConverter::fromJson(table());
    // The whole definition is compared, so the order of the tags counts as well. std::nullopt
    // stands for "fdaConform", which table() leaves out.
    EXPECT_EQ(d, (DataManagementDefinition{"2a8c",
                                           "Recipes",
                                           DataHeaderType::Recipe,
                                           true,
                                           std::nullopt,
                                           {{"3_9_0", "Product"}, {"2_14_0", "Speed"}}}));
}

TEST(TessalWebDataManagementDefinitionConverter, HeaderKindsAndFdaConform) {
    // Runs over the definition's own table of words, so a kind added there is tested without a
    // change here.
    for (auto const& [text, kind] : DataManagementDefinition::dataHeaderTypes) {
        auto e = table();
        e["headerType"] = text;
        EXPECT_EQ(TessalWebDataManagementDefinitionConverter::fromJson(e).headerType, kind) << text;
    }
    auto e = table();
    e["headerType"] = "Batch";
    EXPECT_THROW(TessalWebDataManagementDefinitionConverter::fromJson(e), std::out_of_range);

    // Three states are kept apart: null, like a missing key, means not stated, whereas false is a
    // stated answer. The text "true" is not converted but refused.
    e = table();
    e["fdaConform"] = nullptr;
    EXPECT_EQ(TessalWebDataManagementDefinitionConverter::fromJson(e).fdaConform, std::nullopt);
    e["fdaConform"] = false;
    EXPECT_EQ(TessalWebDataManagementDefinitionConverter::fromJson(e).fdaConform, std::optional<bool>(false));
    e["fdaConform"] = "true";
    EXPECT_THROW(TessalWebDataManagementDefinitionConverter::fromJson(e), json::type_error);
}

TEST(TessalWebDataManagementDefinitionConverter, RefusesMalformedElements) {
    for (auto const* key : {"id", "name", "headerType", "checksum", "tags"}) {
        auto e = table();
        e.erase(key);
        EXPECT_THROW(TessalWebDataManagementDefinitionConverter::fromJson(e), json::out_of_range) << key;
    }
    auto e = table();
    e["tags"][1].erase("dbColumName");
    EXPECT_THROW(TessalWebDataManagementDefinitionConverter::fromJson(e), json::out_of_range);
    e = table();
    // Null does not count as an empty list of tags here, unlike the "loggerTags" of a logger
    // definition.
    e["tags"] = nullptr;
    EXPECT_THROW(TessalWebDataManagementDefinitionConverter::fromJson(e), json::type_error);
}

TEST(TessalWebDataViewDefinitionConverter, OptionalFilters) {
    // A filter may be null or absent with the same result, but a value of another type is refused.
    // The id of the data management table is required.
    auto const view = TessalWebDataViewDefinitionConverter::fromJson(json{
        {"id", "RecipeView"}, {"dataManagementId", "2a8c"}, {"selectionFilterId", "Open"}, {"dataFilterId", nullptr}});
    EXPECT_EQ(view, (DataViewDefinition{"RecipeView", "2a8c", "Open", std::nullopt}));
    auto const bare = TessalWebDataViewDefinitionConverter::fromJson(json{{"id", "v"}, {"dataManagementId", "2a8c"}});
    EXPECT_FALSE(bare.selectionFilterId);
    EXPECT_FALSE(bare.dataFilterId);
    EXPECT_THROW(TessalWebDataViewDefinitionConverter::fromJson(json{{"id", "v"}}), json::out_of_range);
    EXPECT_THROW(TessalWebDataViewDefinitionConverter::fromJson(
                     json{{"id", "v"}, {"dataManagementId", "x"}, {"dataFilterId", 3}}),
                 json::type_error);
}
