#include "AlertHandling.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;

namespace {

TEST(MessageBox, TheFirstCountedAlertInTheSessionsLanguage) {
    EXPECT_EQ(AlertHandling::createActiveAlertsChangedMessage(std::nullopt, 0, "default"),
              R"({"options":{},"type":"pushMessageBox"})");
    Alert alert;
    alert.id = 7;
    alert.definitionNumber = 2001;
    alert.creationTime = TimePoint{std::chrono::milliseconds(1'797'000'000'123)};
    alert.alertType = AlertType::Warning;
    alert.texts = {{0, "Level high"}, {49, "Pegel hoch"}};
    struct Case {
        std::string language;
        std::string text;
    };
    for (auto const& c : {Case{"default", "Level high"}, Case{"49", "Pegel hoch"}, Case{" 49xyz", "Pegel hoch"},
                          Case{"7", "Level high"}, Case{"99999999999999999999999", "Level high"}}) {
        EXPECT_EQ(AlertHandling::createActiveAlertsChangedMessage(alert, 3, c.language),
                  R"({"options":{"instance":7,"number":2001,"text":")" + c.text +
                      R"(","time":"/Date(1797000000123)/","totalCount":3,"type":2},"type":"pushMessageBox"})")
            << c.language;
    }
    // A project text that is no UTF-8 does not fail the push.
    alert.texts = {{0, "bad \xff byte"}};
    EXPECT_NE(AlertHandling::createActiveAlertsChangedMessage(alert, 1, "0").find("bad \xef\xbf\xbd byte"),
              std::string::npos);
}

}  // namespace
