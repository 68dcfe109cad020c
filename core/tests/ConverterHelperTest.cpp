#include "ostrel/core/ConverterHelper.hpp"

#include <gtest/gtest.h>

#include <cstdint>

using namespace OstrelIot;
using nlohmann::json;

TEST(ConverterHelper, GetOptionalReadsTextsAndTreatsNullAndAbsenceAlike) {
    json const object = {{"text", "a"}, {"none", nullptr}, {"number", 5}};
    EXPECT_EQ(ConverterHelper::getOptional(object, "text"), "a");
    EXPECT_EQ(ConverterHelper::getOptional(object, "none"), std::nullopt);
    EXPECT_EQ(ConverterHelper::getOptional(object, "missing"), std::nullopt);
    EXPECT_EQ(ConverterHelper::getOptional(json::array({1}), "text"), std::nullopt);
    EXPECT_EQ(ConverterHelper::getOptional(json("text"), "text"), std::nullopt);
    EXPECT_THROW(ConverterHelper::getOptional(object, "number"), json::type_error);
}

TEST(ConverterHelper, AddOptionalWritesOnlyPresentTexts) {
    json object = json::object();
    ConverterHelper::addOptional(object, "a", std::string("x"));
    ConverterHelper::addOptional(object, "b", std::nullopt);
    EXPECT_EQ(object, (json{{"a", "x"}}));
}

TEST(ConverterHelper, GetIntegerConvertsLikeTheJsonLibraryButRefusesUnfittingFractions) {
    EXPECT_EQ(ConverterHelper::getInteger<std::uint32_t>(json(17)), 17u);
    EXPECT_EQ(ConverterHelper::getInteger<std::uint32_t>(json(17.9)), 17u);
    EXPECT_EQ(ConverterHelper::getInteger<std::int16_t>(json(true)), 1);
    EXPECT_EQ(ConverterHelper::getInteger<std::int32_t>(json(-2.5)), -2);
    EXPECT_EQ(ConverterHelper::getInteger<std::uint32_t>(json(-0.5)), 0u);
    // Integers are reduced to the member's bits, as the library does.
    EXPECT_EQ(ConverterHelper::getInteger<std::uint16_t>(json(65537)), 1u);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint64_t>(json(true)), json::type_error);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint32_t>(json("5")), json::type_error);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint32_t>(json(nullptr)), json::type_error);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint32_t>(json(4294967296.0)), json::out_of_range);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint32_t>(json(-1.0)), json::out_of_range);
    EXPECT_THROW(ConverterHelper::getInteger<std::uint64_t>(json(1e20)), json::out_of_range);
    EXPECT_EQ(ConverterHelper::getInteger<std::int64_t>(json(-9223372036854775808.0)),
              std::numeric_limits<std::int64_t>::min());
}
