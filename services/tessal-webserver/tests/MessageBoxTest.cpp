/*
 * Checks the JSON message that fills a session's alert box, and the choice of the alert it shows.
 * The first test compares whole messages for several languages, the second compares
 * MessageBoxAlerts with a plain walk over the same list for a range of close times.
 */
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
    // Text 0 is the fallback, used for "default" and for a language that has no text here, such as
    // 7.
    alert.texts = {{0, "Level high"}, {49, "Pegel hoch"}};
    struct Case {
        std::string language;
        std::string text;
    };
    // " 49xyz" still selects 49, as the leading blank and the trailing letters do not count. The
    // number of 23 digits exceeds 64 bits and gets the fallback text.
    for (auto const& c : {Case{"default", "Level high"}, Case{"49", "Pegel hoch"}, Case{" 49xyz", "Pegel hoch"},
                          Case{"7", "Level high"}, Case{"99999999999999999999999", "Level high"}}) {
        EXPECT_EQ(AlertHandling::createActiveAlertsChangedMessage(alert, 3, c.language),
                  R"({"options":{"instance":7,"number":2001,"text":")" + c.text +
                      R"(","time":"/Date(1797000000123)/","totalCount":3,"type":2},"type":"pushMessageBox"})")
            << c.language;
    }
    // A project text that is no UTF-8 does not fail the push.
    alert.texts = {{0, "bad \xff byte"}};
    // The byte ff never occurs in UTF-8; it arrives as the replacement character U+FFFD, the bytes
    // ef bf bd.
    EXPECT_NE(AlertHandling::createActiveAlertsChangedMessage(alert, 1, "0").find("bad \xef\xbf\xbd byte"),
              std::string::npos);
}

// The active list is ordered by type first, so a later alert may be newer
// than an earlier one; the box shows the first alert of the list created
// after the session last closed it, and counts those.
TEST(MessageBox, TheAlertsAfterAnyCloseTime) {
    auto at = [](std::int64_t ms) { return TimePoint{std::chrono::milliseconds(ms)}; };
    std::vector<Alert> active;
    // Pairs of id and creation time, deliberately out of time order; 7 and 8 share a time to cover
    // a tie.
    for (auto const& [id, time] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
             {1, 50}, {2, 30}, {3, 10}, {4, 70}, {5, 60}, {6, 20}, {7, 90}, {8, 90}}) {
        Alert alert;
        alert.id = id;
        alert.creationTime = at(time);
        active.push_back(alert);
    }
    auto const box = MessageBoxAlerts::of(active);
    for (std::optional<std::int64_t> closed : {std::optional<std::int64_t>{},
                                               std::optional<std::int64_t>{0},
                                               {10},
                                               {25},
                                               {50},
                                               {55},
                                               {69},
                                               {70},
                                               {89},
                                               {90},
                                               {100}}) {
        std::optional<std::uint64_t> first;
        std::size_t count = 0;
        for (auto const& alert : active) {
            // An alert created exactly at the close time counts as seen. Closed at 50, alert 1 is
            // skipped, 4 comes first, and 4, 5, 7 and 8 make a count of 4.
            if (closed && alert.creationTime <= at(*closed)) continue;
            if (!first) first = alert.id;
            ++count;
        }
        auto const [shown, counted] = box.after(closed ? std::optional<TimePoint>(at(*closed)) : std::nullopt);
        EXPECT_EQ(shown ? std::optional<std::uint64_t>(shown->id) : std::nullopt, first) << closed.value_or(-1);
        EXPECT_EQ(counted, count) << closed.value_or(-1);
    }
    // An alert can come first only if it is newer than all before it: 1 at 50, 4 at 70 and 7 at
    // 90. Alert 8 only equals 7, so it never does.
    EXPECT_EQ(box.firsts.size(), 3u) << "a copy of only the alerts that can come first";
    auto const empty = MessageBoxAlerts::of({});
    EXPECT_EQ(empty.after(std::nullopt), (std::pair<Alert const*, std::size_t>{nullptr, 0}));
}

}  // namespace
