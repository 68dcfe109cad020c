/*
 * Checks the conversion of logger definitions and PEM certificate information to and from JSON.
 * The logger tests start from one shared sample whose optional members are unset, then fill in
 * members or damage the JSON written from it. Exact text or value comparisons pin the written
 * form, round trips pin that nothing is lost, and the failure cases pin that malformed input ends
 * in a JSON library exception and not in a half-filled object.
 */
#include "ostrel/core/LoggerDefinitionConverter.hpp"
#include "ostrel/core/PEMCertificateInformationConverter.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using nlohmann::json;

namespace {

// Returns a fresh definition on each call, so a test can change its copy freely. The three
// optional members stay unset, which the tests for absent keys rely on.
LoggerDefinition logger() {
    LoggerDefinition d;
    d.id = "6f1c";
    d.tags = {{"2_6_0", 0.5}, {"1_4_0", 0}};
    d.scanRate = 5000;
    d.hasChecksum = true;
    return d;
}

}  // namespace

TEST(LoggerDefinitionConverter, WritesOptionalMembersOnlyWhenPresent) {
    auto d = logger();
    // Comparing the whole text also proves that unset members leave no key behind, not even a
    // null. nlohmann::json sorts object keys by default, so the order is stable, and the threshold
    // set as 0 prints as 0.0 because it is stored as floating point.
    EXPECT_EQ(LoggerDefinitionConverter::toJson(d).dump(),
              R"({"hasChecksum":true,"id":"6f1c","scanRate":5000,)"
              R"("tags":[{"id":"2_6_0","threshold":0.5},{"id":"1_4_0","threshold":0.0}]})");
    d.deleteInterval = 30;
    d.manualTagId = "1_8_0";
    d.chargeNameTagId = "3_7_0";
    auto const json = LoggerDefinitionConverter::toJson(d);
    // The comparison with 30 would also hold for a signed number, so the unsigned type is checked
    // separately.
    EXPECT_TRUE(json["deleteInterval"].is_number_unsigned());
    EXPECT_EQ(json["deleteInterval"], 30);
    EXPECT_EQ(json["manualTagId"], "1_8_0");
    EXPECT_EQ(json["chargeNameTagId"], "3_7_0");
}

TEST(LoggerDefinitionConverter, RoundTrip) {
    auto d = logger();
    EXPECT_EQ(LoggerDefinitionConverter::fromJson(LoggerDefinitionConverter::toJson(d)), d);
    // Zero and the empty string are values, not absence: a converter that tested for truthiness
    // would drop them and fail the comparison.
    d.deleteInterval = 0;
    d.manualTagId = "";
    d.chargeNameTagId = "3_7_0";
    d.tags.clear();
    EXPECT_EQ(LoggerDefinitionConverter::fromJson(LoggerDefinitionConverter::toJson(d)), d);
}

TEST(LoggerDefinitionConverter, NullOptionalMembersAreEmpty) {
    auto j = LoggerDefinitionConverter::toJson(logger());
    // The sample leaves this key out, so the assignment inserts it with an explicit null.
    j["deleteInterval"] = nullptr;
    j["manualTagId"] = nullptr;
    j["chargeNameTagId"] = nullptr;
    auto const d = LoggerDefinitionConverter::fromJson(j);
    EXPECT_FALSE(d.deleteInterval);
    EXPECT_FALSE(d.manualTagId);
    EXPECT_FALSE(d.chargeNameTagId);
}

TEST(LoggerDefinitionConverter, RefusesMalformedDefinitions) {
    for (auto const* key : {"id", "tags", "scanRate", "hasChecksum"}) {
        auto j = LoggerDefinitionConverter::toJson(logger());
        j.erase(key);
        EXPECT_THROW(LoggerDefinitionConverter::fromJson(j), json::out_of_range) << key;
    }
    struct Case {
        char const* what;
        // A plain function pointer is enough, since none of the lambdas capture; each takes its
        // JSON by value and returns the damaged copy.
        json (*change)(json);
    };
    for (auto const& c : {
             Case{"tag without threshold",
                  [](json j) {
                      j["tags"][0].erase("threshold");
                      return j;
                  }},
             Case{"tag without id",
                  [](json j) {
                      j["tags"][1].erase("id");
                      return j;
                  }},
             Case{"tags as object",
                  [](json j) {
                      j["tags"] = json{{"id", "2_6_0"}, {"threshold", 1}};
                      return j;
                  }},
             Case{"scan rate as text",
                  [](json j) {
                      j["scanRate"] = "5000";
                      return j;
                  }},
             Case{"delete interval as text",
                  [](json j) {
                      j["deleteInterval"] = "30";
                      return j;
                  }},
             Case{"manual tag as number",
                  [](json j) {
                      j["manualTagId"] = 5;
                      return j;
                  }},
             Case{"not an object", [](json) { return json::array(); }},
         }) {
        // The common base class is expected because the cases mix missing keys with wrong types.
        EXPECT_THROW(LoggerDefinitionConverter::fromJson(c.change(LoggerDefinitionConverter::toJson(logger()))),
                     json::exception)
            << c.what;
    }
}

TEST(PEMCertificateInformationConverter, NameAndCertificateOnly) {
    // The details are filled in so that the exact comparison below shows they are not written.
    PEMCertificateInformation certificate{"plc", "-----BEGIN CERTIFICATE-----\n...",
                                          PEMCertificateDetails{"plc.pem", {"/tmp/plc.pem"}}};
    auto const written = PEMCertificateInformationConverter::toJson(certificate);
    EXPECT_EQ(written, (nlohmann::json{{"name", "plc"}, {"pemCertificate", "-----BEGIN CERTIFICATE-----\n..."}}));
    auto const back = PEMCertificateInformationConverter::fromJson(written);
    EXPECT_EQ(back.name, "plc");
    EXPECT_EQ(back.pemCertificate, certificate.pemCertificate);
    EXPECT_FALSE(back.details);
    EXPECT_THROW(PEMCertificateInformationConverter::fromJson(json{{"name", "plc"}}), json::out_of_range);
    EXPECT_THROW(PEMCertificateInformationConverter::fromJson(json("plc")), json::type_error);
    EXPECT_THROW(PEMCertificateInformationConverter::fromJson(json{{"name", 1}, {"pemCertificate", ""}}),
                 json::type_error);
}
