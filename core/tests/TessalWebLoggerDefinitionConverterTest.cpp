/*
 * Checks how a logger definition is read from JSON, above all the scan interval, which is worked
 * out from a unit word and a rate and kept in milliseconds. element() gives a valid definition,
 * and each test changes single keys of its own copy. Tag ids, the delete interval and the tag list
 * may be missing or null, whereas the id, checksum flag and both scan keys have to be right.
 */
#include "ostrel/core/TessalWebLoggerDefinitionConverter.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using nlohmann::json;

namespace {

// One swell value is a fraction and the other a JSON integer, so both number forms pass through
// the reading of tags.
json element() {
    return {{"guid", "40072a21"},
            {"useChecksum", false},
            {"chargeNameTagId", "3_7_0"},
            {"manualTagId", nullptr},
            {"deleteInterval", 30},
            {"scanUnit", "Second"},
            {"scanRate", 5},
            {"loggerTags", {{{"tagId", "2_6_0"}, {"swellValue", 0.5}}, {{"tagId", "1_4_0"}, {"swellValue", 0}}}}};
}

}  // namespace

TEST(TessalWebLoggerDefinitionConverter, ReadsTheElement) {
    auto const d = TessalWebLoggerDefinitionConverter::fromJson(element());
    EXPECT_EQ(d.id, "40072a21");
    EXPECT_FALSE(d.hasChecksum);
    EXPECT_EQ(d.chargeNameTagId, "3_7_0");
    EXPECT_FALSE(d.manualTagId);
    EXPECT_EQ(d.deleteInterval, 30u);
    // 5 with the unit "Second" becomes 5 * 1000 ms.
    EXPECT_EQ(d.scanRate, 5000u);
    EXPECT_EQ(d.tags, (std::vector<LoggerTag>{{"2_6_0", 0.5}, {"1_4_0", 0}}));
}

TEST(TessalWebLoggerDefinitionConverter, ScanUnitsGiveMilliseconds) {
    struct Case {
        char const* unit;
        int rate;
        std::uint64_t milliseconds;
    };
    // The factors are 1000, 60000 and 3600000, so 3 hours give 10800000 ms. A rate of 0 is
    // accepted and stays 0.
    for (auto const& c :
         {Case{"Second", 1, 1000}, Case{"Minute", 2, 120000}, Case{"Hour", 3, 10800000}, Case{"Second", 0, 0}}) {
        auto e = element();
        e["scanUnit"] = c.unit;
        e["scanRate"] = c.rate;
        EXPECT_EQ(TessalWebLoggerDefinitionConverter::fromJson(e).scanRate, c.milliseconds) << c.unit;
    }
    // Unit words are matched exactly: neither lower case nor an empty text falls back to a default
    // unit.
    for (auto const* unit : {"Day", "second", ""}) {
        auto e = element();
        e["scanUnit"] = unit;
        EXPECT_THROW(TessalWebLoggerDefinitionConverter::fromJson(e), std::out_of_range) << unit;
    }
}

TEST(TessalWebLoggerDefinitionConverter, OptionalMembers) {
    auto e = element();
    // Absent and null are tried in turn for the list of tags, and both give an empty list instead
    // of an exception.
    e.erase("loggerTags");
    e["deleteInterval"] = nullptr;
    e.erase("chargeNameTagId");
    auto const d = TessalWebLoggerDefinitionConverter::fromJson(e);
    EXPECT_TRUE(d.tags.empty());
    EXPECT_FALSE(d.deleteInterval);
    EXPECT_FALSE(d.chargeNameTagId);
    e["loggerTags"] = nullptr;
    EXPECT_TRUE(TessalWebLoggerDefinitionConverter::fromJson(e).tags.empty());
}

TEST(TessalWebLoggerDefinitionConverter, RefusesMalformedElements) {
    struct Case {
        char const* what;
        // Gets its own copy of the element and returns it changed, so the cases do not affect each
        // other.
        json (*change)(json);
    };
    for (auto const& c : {
             Case{"no guid",
                  [](json e) {
                      e.erase("guid");
                      return e;
                  }},
             Case{"no scan unit",
                  [](json e) {
                      e.erase("scanUnit");
                      return e;
                  }},
             Case{"no scan rate",
                  [](json e) {
                      e.erase("scanRate");
                      return e;
                  }},
             Case{"checksum as text",
                  [](json e) {
                      e["useChecksum"] = "false";
                      return e;
                  }},
             Case{"tag without swell value",
                  [](json e) {
                      // Only the second tag is incomplete, yet the whole definition is refused; no
                      // shorter list is returned.
                      e["loggerTags"][1].erase("swellValue");
                      return e;
                  }},
             Case{"swell value as text",
                  [](json e) {
                      e["loggerTags"][0]["swellValue"] = "0.5";
                      return e;
                  }},
             Case{"tags as text",
                  [](json e) {
                      e["loggerTags"] = "2_6_0";
                      return e;
                  }},
             Case{"manual tag as bool",
                  [](json e) {
                      e["manualTagId"] = true;
                      return e;
                  }},
             Case{"negative fraction",
                  [](json e) {
                      // The interval is unsigned. A negative fraction is a valid JSON number but
                      // has to be refused, not cut to a whole number or wrapped to a huge one.
                      e["deleteInterval"] = -1.5;
                      return e;
                  }},
         }) {
        // The cases mix missing keys with wrong types and values, so only the common base of the
        // JSON exceptions is expected.
        EXPECT_THROW(TessalWebLoggerDefinitionConverter::fromJson(c.change(element())), json::exception) << c.what;
    }
}
