// The grid entry cache: views shared by equal queries, the change records of
// new, changed and removed items, reloading and the end of unused views.
#include "GridColumnValues.hpp"
#include "GridEntryCache.hpp"

#include "ostrel/core/RecordGridBytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <malloc.h>

using namespace OstrelIot;
using namespace OstrelIot::TessalWebserver;

namespace {

Alert alert(std::uint64_t id, std::uint64_t number, std::int64_t created) {
    Alert a;
    a.id = id;
    a.definitionNumber = number;
    a.creationTime = TimePoint{std::chrono::milliseconds(created)};
    return a;
}

struct Change {
    DataChangedType type;
    std::int64_t index;
    std::uint64_t totalCount;
    std::uint64_t id;
    bool operator==(Change const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Change const& c) {
    return out << "{" << static_cast<int>(c.type) << " @" << c.index << " of " << c.totalCount << " id " << c.id << "}";
}

std::vector<Change> changes(std::vector<UpdateResult<Alert>> const& results) {
    std::vector<Change> list;
    for (auto const& r : results) list.push_back({r.type, r.index, r.totalCount, r.item->id});
    return list;
}

std::vector<std::uint64_t> ids(View<Alert> const& view) {
    std::vector<std::uint64_t> list;
    for (auto const& item : *view.items) list.push_back(item->id);
    return list;
}

Filter numberBelow(double limit) {
    Filter f;
    f.columnName = "Number";
    f.filterType = FilterType::Smaller;
    f.filterValue = TagValue(limit);
    return f;
}

class AlertCache : public testing::Test {
protected:
    void SetUp() override {
        cache.defaultSorts = {Sort{"RegTime", SortType::Descending}};
        cache.setValueSupplier(GridNotificationValueHelper::valueOf);
        cache.viewFilter = [](ViewType type, std::string const&, Alert const& a) {
            return type == ViewType::AlertList && a.state == AlertState::Ended;
        };
        // Created at 10, 20, ..., 50: the newest (id 5) first by default.
        std::vector<Alert> alerts;
        for (std::uint64_t id = 1; id <= 5; ++id) alerts.push_back(alert(id, id, static_cast<std::int64_t>(id) * 10));
        cache.addItems(alerts);
    }

    View<Alert> open(std::uint32_t session, std::string const& grid, std::vector<Filter> filters = {},
                     ViewType type = ViewType::AlertList, std::string language = "0") {
        return cache.addDataSession(session, grid, filters, {}, language, type, "Alert");
    }

    GridEntryCache<Alert> cache;
};

TEST_F(AlertCache, EqualQueriesShareOneViewAndOneChangeNamesBothGrids) {
    auto const first = open(1, "grid-a");
    auto const second = open(2, "grid-b");
    EXPECT_EQ(first.items, second.items) << "one list";
    EXPECT_EQ(ids(first), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(cache.viewCacheSize(), 1u);

    auto const results = cache.updateItem(alert(3, 3, 30));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(changes(results), (std::vector<Change>{{DataChangedType::Updated, 2, 5, 3}}));
    EXPECT_EQ(results[0].identifiers, (std::set<ViewIdentifier>{{"grid-a", 1}, {"grid-b", 2}}));

    // Language and filter values make other views; 1 and "1" are one query.
    EXPECT_NE(open(3, "x", {}, ViewType::AlertList, "1031").items, first.items);
    Filter asText = numberBelow(1);
    asText.filterValue = TagValue("1");
    EXPECT_EQ(open(4, "x", {numberBelow(1)}).items, open(5, "x", {asText}).items);
    EXPECT_NE(open(6, "x", {numberBelow(2)}).items, open(4, "x", {numberBelow(1)}).items);
    // Full precision: these are two queries.
    EXPECT_NE(open(7, "x", {numberBelow(1234567)}).items, open(8, "x", {numberBelow(1234568)}).items);
}

TEST_F(AlertCache, NewChangedAndRemovedItemsWithTheirPositions) {
    auto const all = open(1, "all");
    auto const small = open(2, "small", {numberBelow(4)});
    EXPECT_EQ(ids(small), (std::vector<std::uint64_t>{3, 2, 1}));

    // A new alert, newest of all: first in both views (views in query
    // order: no filters first).
    EXPECT_EQ(changes(cache.updateItem(alert(6, 1, 60))),
              (std::vector<Change>{{DataChangedType::New, 0, 6, 6}, {DataChangedType::New, 0, 4, 6}}));
    // Its number grows past the filter: it leaves "small", stays in "all".
    EXPECT_EQ(changes(cache.updateItem(alert(6, 9, 60))),
              (std::vector<Change>{{DataChangedType::Updated, 0, 6, 6}, {DataChangedType::Removed, 0, 3, 6}}));
    // Its sort position changes: removed at the old, new at the new index.
    EXPECT_EQ(changes(cache.updateItem(alert(6, 9, 25))),
              (std::vector<Change>{{DataChangedType::Removed, 0, 6, 6}, {DataChangedType::New, 3, 6, 6}}));
    EXPECT_EQ(ids(all), (std::vector<std::uint64_t>{5, 4, 3, 6, 2, 1}));
    // An alert that ends leaves the alert list, not the protocol.
    auto const protocol = open(3, "protocol", {}, ViewType::AlertProtocol);
    auto ended = alert(2, 2, 20);
    ended.state = AlertState::Ended;
    auto results = changes(cache.updateItem(ended));
    EXPECT_EQ(results.size(), 3u);
    EXPECT_NE(std::find(results.begin(), results.end(), Change{DataChangedType::Removed, 4, 5, 2}), results.end());
    EXPECT_NE(std::find(results.begin(), results.end(), Change{DataChangedType::Updated, 4, 6, 2}), results.end());
    EXPECT_NE(std::find(results.begin(), results.end(), Change{DataChangedType::Removed, 1, 2, 2}), results.end());
    EXPECT_EQ(ids(protocol), (std::vector<std::uint64_t>{5, 4, 3, 6, 2, 1}));

    // Removing: every view that lists it; an unknown or removed key yields nothing.
    results = changes(cache.removeItems({alert(3, 0, 0), alert(99, 0, 0), alert(3, 0, 0)}));
    EXPECT_EQ(results.size(), 3u);
    EXPECT_EQ(ids(all), (std::vector<std::uint64_t>{5, 4, 6, 1}));
    EXPECT_EQ(ids(small), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(cache.storedCount(), 5u);
}

TEST_F(AlertCache, ItemsThatCompareEqualStandInKeyOrderAndAnUnchangedItemStaysInPlace) {
    std::vector<Sort> const byNumber{Sort{"Number", SortType::Ascending}};
    cache.addItems({alert(3, 7, 3), alert(1, 7, 1), alert(2, 7, 2), alert(4, 1, 4)});
    auto const view = cache.addDataSession(1, "g", {}, byNumber, "0", ViewType::AlertList, "Alert");
    EXPECT_EQ(ids(view), (std::vector<std::uint64_t>{4, 1, 2, 3}));
    for (std::uint64_t id : {3, 1}) {
        auto const index = id == 3 ? 3 : 1;
        EXPECT_EQ(changes(cache.updateItem(alert(id, 7, static_cast<std::int64_t>(id)))),
                  (std::vector<Change>{{DataChangedType::Updated, index, 4, id}}));
    }
    EXPECT_EQ(changes(cache.updateItem(alert(0, 7, 5))), (std::vector<Change>{{DataChangedType::New, 1, 5, 0}}));
    EXPECT_EQ(changes(cache.updateItem(alert(9, 7, 6))), (std::vector<Change>{{DataChangedType::New, 5, 6, 9}}));
    // Moving down past the run, and up into it.
    EXPECT_EQ(changes(cache.updateItem(alert(4, 8, 4))),
              (std::vector<Change>{{DataChangedType::Removed, 0, 6, 4}, {DataChangedType::New, 5, 6, 4}}));
    EXPECT_EQ(changes(cache.updateItem(alert(4, 7, 4))),
              (std::vector<Change>{{DataChangedType::Removed, 5, 6, 4}, {DataChangedType::New, 4, 6, 4}}));
    EXPECT_EQ(ids(view), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 9}));
    // Alerts without the sort column's value form one run, in key order too.
    auto const byAck =
        cache.addDataSession(2, "g", {}, {Sort{"AckTime", SortType::Ascending}}, "0", ViewType::AlertList, "Alert");
    EXPECT_EQ(ids(byAck), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 9}));
    EXPECT_EQ(changes(cache.removeItems({alert(4, 0, 0)})),
              (std::vector<Change>{{DataChangedType::Removed, 4, 5, 4}, {DataChangedType::Removed, 4, 5, 4}}));
}

// A view is built off the loop from the items as they stood when it was
// asked for, while the loop goes on changing them: once opened it lists
// what a view built at that moment lists, and later changes name its grid.
TEST_F(AlertCache, AViewBuiltWhileItemsChangeOpensWithTheirChanges) {
    struct Case {
        char const* what;
        std::function<void()> meanwhile;
        std::vector<std::uint64_t> listed;
    };
    // Numbers below 5: alerts 4 to 1, the newest first.
    Case const cases[] = {
        {"nothing changed", [] {}, {4, 3, 2, 1}},
        {"an item changed into the filter", [&] { cache.updateItem(alert(5, 1, 50)); }, {5, 4, 3, 2, 1}},
        {"an item changed out of it", [&] { cache.updateItem(alert(2, 9, 20)); }, {4, 3, 1}},
        {"an item moved by its sort value", [&] { cache.updateItem(alert(1, 1, 60)); }, {1, 4, 3, 2}},
        {"a new item", [&] { cache.updateItem(alert(6, 2, 25)); }, {4, 3, 6, 2, 1}},
        {"an item removed", [&] { cache.removeItems({alert(3, 3, 30)}); }, {4, 2, 1}},
        {"an item changed out and back",
         [&] {
             cache.updateItem(alert(2, 9, 20));
             cache.updateItem(alert(2, 2, 20));
         },
         {4, 3, 2, 1}},
        {"the store replaced",
         [&] {
             cache.addItems({alert(7, 1, 70), alert(8, 9, 80)});
         },
         {7}},
    };
    for (auto const& c : cases) {
        SetUp();
        auto const build = cache.startBuild({numberBelow(5)}, {}, "0", ViewType::AlertProtocol, "Alert");
        std::atomic<bool> const going{false};
        ASSERT_TRUE(cache.runBuild(*build, going));
        c.meanwhile();
        auto const view = cache.openBuilt(build, 1, "grid");
        EXPECT_EQ(ids(view), c.listed) << c.what;
        EXPECT_EQ(ids(open(2, "fresh", {numberBelow(5)}, ViewType::AlertProtocol)), c.listed) << c.what;
        EXPECT_EQ(view.items, cache.getView(2, "fresh")->items) << c.what << ": one view for one query";
        // The oldest alert yet: a new last row of both grids' view.
        auto const results = cache.updateItem(alert(9, 1, 1));
        ASSERT_EQ(results.size(), 1u) << c.what;
        EXPECT_EQ(results[0].identifiers, (std::set<ViewIdentifier>{{"fresh", 2}, {"grid", 1}})) << c.what;
        cache.removeAllDataSessionsForSessionId(1);
        cache.removeAllDataSessionsForSessionId(2);
    }
    // A view of the same query opened while the build ran is the one used.
    auto const build = cache.startBuild({numberBelow(5)}, {}, "0", ViewType::AlertProtocol, "Alert");
    auto const first = open(3, "first", {numberBelow(5)}, ViewType::AlertProtocol);
    std::atomic<bool> const going{false};
    ASSERT_TRUE(cache.runBuild(*build, going));
    EXPECT_EQ(cache.openBuilt(build, 4, "second").items, first.items);
    // A build told to stop stops.
    std::atomic<bool> const stopping{true};
    EXPECT_FALSE(cache.runBuild(*cache.startBuild({}, {}, "0", ViewType::AlertProtocol, "Alert"), stopping));
}

TEST_F(AlertCache, ViewsDieWithTheirLastGridAndAReloadRebuildsTheOpenOnes) {
    auto view = open(1, "a");
    open(1, "b");
    open(2, "a", {numberBelow(3)});
    EXPECT_EQ(cache.viewCacheSize(), 2u);
    EXPECT_TRUE(cache.getView(1, "b"));
    EXPECT_FALSE(cache.getView(1, "c"));
    EXPECT_FALSE(cache.getView(9, "a"));

    cache.removeDataSession(1, "a");
    auto const results = cache.updateItem(alert(1, 1, 10));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].identifiers, (std::set<ViewIdentifier>{{"b", 1}}));
    EXPECT_EQ(results[1].identifiers, (std::set<ViewIdentifier>{{"a", 2}}));

    cache.removeAllDataSessionsForSessionId(2);
    cache.removeAllDataSessionsForSessionId(77);
    cache.removeDataSession(1, "nothing");
    EXPECT_TRUE(cache.updateItem(alert(1, 1, 10)).size() == 1);
    EXPECT_EQ(cache.viewCacheSize(), 1u) << "the dead view was pruned on the way";

    // Re-opening a grid with another query leaves its old view.
    open(1, "b", {numberBelow(2)});
    EXPECT_EQ(cache.updateItem(alert(4, 4, 40)).size(), 0u);
    EXPECT_EQ(cache.viewCacheSize(), 1u);

    // A reload: the open view lists the new objects, and changes find them.
    auto reopened = open(1, "b");
    cache.addItems({alert(7, 1, 70), alert(8, 1, 80)});
    EXPECT_EQ(ids(reopened), (std::vector<std::uint64_t>{8, 7}));
    EXPECT_EQ(changes(cache.updateItem(alert(7, 1, 70))), (std::vector<Change>{{DataChangedType::Updated, 1, 2, 7}}));
}

// Pages and exports convert the items they took from a view on a worker
// thread while the view moves on: a change must leave those items as they
// were, in every view, and the views must list the changed item instead.
TEST_F(AlertCache, AChangeLeavesTheItemsTakenFromAViewAsTheyWere) {
    auto const listed = open(1, "list");
    auto const protocol = open(2, "protocol", {}, ViewType::AlertProtocol);
    auto const taken = *listed.items;
    auto const takenFromProtocol = *protocol.items;

    auto moved = alert(4, 4, 60);
    moved.comment = "moved to the top";
    auto const results = cache.updateItem(moved);
    auto commented = alert(2, 2, 20);
    commented.comment = "stays in place";
    cache.updateItem(commented);
    auto ended = alert(3, 3, 30);
    ended.state = AlertState::Ended;
    cache.updateItem(ended);

    for (auto const* items : {&taken, &takenFromProtocol}) {
        ASSERT_EQ(items->size(), 5u);
        EXPECT_EQ((*items)[1]->id, 4u);
        EXPECT_EQ((*items)[1]->comment, "");
        EXPECT_EQ((*items)[1]->creationTime, TimePoint{std::chrono::milliseconds(40)});
        EXPECT_NE((*items)[2]->state, AlertState::Ended);
        EXPECT_EQ((*items)[3]->comment, "");
    }
    EXPECT_EQ(ids(listed), (std::vector<std::uint64_t>{4, 5, 2, 1}));
    EXPECT_EQ(ids(protocol), (std::vector<std::uint64_t>{4, 5, 3, 2, 1}));
    for (auto const* view : {&listed, &protocol}) {
        EXPECT_EQ(view->items->front()->comment, "moved to the top");
        EXPECT_EQ((*view->items)[view->items->size() - 2]->comment, "stays in place");
    }
    EXPECT_EQ(results.back().item, listed.items->front()) << "the change names the object the views list";
    // The views still find the new objects: a later change moves them again.
    auto back = alert(4, 4, 40);
    cache.updateItem(back);
    EXPECT_EQ(ids(protocol), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
    EXPECT_EQ(ids(listed), (std::vector<std::uint64_t>{5, 4, 2, 1}));
}

TEST(RecordCache, RecordsStayInTheViewOfTheirTable) {
    GridEntryCache<DmItem> cache;
    cache.setValueSupplier(DmGridNotificationValueHelper::valueOf);
    cache.viewFilter = [](ViewType, std::string const& name, DmItem const& item) { return item.dmId != name; };
    auto record = [](std::string table, std::int32_t id) {
        DmItem item;
        item.dmId = std::move(table);
        item.id = id;
        item.values["Id"] = id;
        return item;
    };
    cache.addItems({record("orders", 2), record("orders", 1), record("recipes", 1)});
    auto const orders = cache.addDataSession(1, "g", {}, {}, "", ViewType::DataManagement, "orders");
    ASSERT_EQ(orders.items->size(), 2u);
    EXPECT_EQ(orders.items->front()->id, 1);
    EXPECT_TRUE(cache.updateItem(record("recipes", 5)).empty());
    EXPECT_TRUE(cache.updateItem(record("new-table", 1)).empty());
    auto const results = cache.updateItem(record("orders", 0));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, DataChangedType::New);
    EXPECT_EQ(results[0].index, 0);
    EXPECT_EQ(cache.storedCount(), 6u);
}

// Records are as large as the texts of their tags: the store keeps the most
// recently stored or changed within its budget, and a record that leaves it
// leaves its views as a deleted one does.
TEST(RecordCache, PastItsByteBudgetTheLeastRecentlyUsedRecordsLeaveTheStoreAndTheirViews) {
    GridEntryCache<DmItem> cache;
    cache.setValueSupplier(DmGridNotificationValueHelper::valueOf);
    cache.viewFilter = [](ViewType, std::string const& name, DmItem const& item) { return item.dmId != name; };
    auto record = [](std::int32_t id, std::size_t textBytes) {
        DmItem item;
        item.dmId = "orders";
        item.id = id;
        item.values["Id"] = id;
        item.values["Note"] = std::string(textBytes, 'n');
        return item;
    };
    std::size_t const text = 100 * 1024;
    cache.byteBudget = 10 * text + text / 2;
    cache.addItems({record(1, text), record(2, text), record(3, text)});
    auto const view = cache.addDataSession(1, "g", {}, {}, "", ViewType::DataManagement, "orders");
    ASSERT_EQ(view.items->size(), 3u);
    for (std::int32_t id = 4; id <= 10; ++id) EXPECT_EQ(cache.updateItem(record(id, text)).size(), 1u);
    // Record 1 changed: now the most recently used.
    EXPECT_EQ(cache.updateItem(record(1, text)).size(), 1u);
    EXPECT_EQ(cache.storedCount(), 10u);
    EXPECT_EQ(cache.evictedCount, 0u);

    auto const results = cache.updateItem(record(11, text));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].type, DataChangedType::New);
    EXPECT_EQ(results[1].type, DataChangedType::Removed);
    EXPECT_EQ(results[1].item->id, 2);
    EXPECT_EQ(results[1].index, 1);
    EXPECT_EQ(cache.storedCount(), 10u);
    EXPECT_LE(cache.storedBytes(), cache.byteBudget);
    std::vector<std::int32_t> listed;
    for (auto const& item : *view.items) listed.push_back(item->id);
    EXPECT_EQ(listed, (std::vector<std::int32_t>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

    // A burst of large records leaves the newest that fit; a reload keeps
    // the budget as well.
    for (std::int32_t id = 100; id < 400; ++id) cache.updateItem(record(id, text));
    EXPECT_LE(cache.storedBytes(), cache.byteBudget);
    EXPECT_EQ(view.items->back()->id, 399);
    std::vector<DmItem> many;
    for (std::int32_t id = 0; id < 300; ++id) many.push_back(record(id, text));
    cache.addItems(many);
    EXPECT_LE(cache.storedBytes(), cache.byteBudget);
    EXPECT_EQ(cache.storedCount(), 10u);
    EXPECT_EQ(view.items->front()->id, 290);
    cache.removeItems({record(295, 0)});
    EXPECT_EQ(cache.storedCount(), 9u);
    EXPECT_LT(cache.storedBytes(), 9 * text + text / 2);
}

// Data management hands the grids at a start the records that fit their
// bound as it counts them (recordGridBytes): the record cache counts a
// stored record the same, so that such a list stays whole.
TEST(RecordCache, StoresARecordAtTheBytesDataManagementCountsItAt) {
    struct Case {
        char const* name;
        std::string table;
        std::map<std::string, TagValue> values;
    };
    std::string const uuid = "af94dcd4-9b54-49b0-bcd8-784b463ad72a";
    for (auto const& [name, table, values] : std::vector<Case>{
             {"no values", "t", {}},
             {"numbers, a short table id", "t", {{"Id", TagValue(7.0)}, {"Setpoint", TagValue(1.5)}}},
             {"short and long texts, a table id on the heap",
              uuid,
              {{"Name", TagValue("S1")}, {"ALongColumnNameOnTheHeap", TagValue(std::string(300, 'n'))}}},
         }) {
        GridEntryCache<DmItem> cache;
        cache.byteBudget = std::numeric_limits<std::size_t>::max();
        DmItem item{table, 7, 0, values};
        auto const counted = recordGridBytes(item);
        cache.addItems({item});
        EXPECT_EQ(cache.storedBytes(), counted) << name;
    }
}

// The alert cache's byte bound: ended alerts leave it, the least recently
// changed first, as long comments and texts fill it; an active alert stays
// however old, and leaves once it has ended and is the oldest.
TEST(GridEntryCacheTest, EndedAlertsLeaveForTheByteBudgetAndActiveOnesStay) {
    GridEntryCache<Alert> cache;
    std::size_t const comment = 4 * 1024;
    cache.evictable = [](Alert const& a) { return a.state == AlertState::Ended; };
    auto const commented = [&](std::uint64_t id, AlertState state) {
        auto a = alert(id, 2001, static_cast<std::int64_t>(id));
        a.comment = std::string(comment, 'c');
        a.state = state;
        return a;
    };
    // Room for five such alerts, as the store counts one.
    GridEntryCache<Alert> probe;
    probe.byteBudget = std::numeric_limits<std::size_t>::max();
    probe.addItems({commented(1, AlertState::Ended)});
    ASSERT_GT(probe.storedBytes(), comment);
    cache.byteBudget = 5 * probe.storedBytes() + probe.storedBytes() / 2;
    cache.addItems({commented(1, AlertState::Active), commented(2, AlertState::Ended)});
    auto const view = cache.addDataSession(1, "g", {}, {}, "", ViewType::AlertProtocol, "Alert");
    for (std::uint64_t id = 3; id <= 20; ++id) cache.updateItem(commented(id, AlertState::Ended));
    EXPECT_LE(cache.storedBytes(), cache.byteBudget);
    EXPECT_EQ(cache.storedCount(), 5u);
    auto listed = ids(view);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::uint64_t>{1, 17, 18, 19, 20}));

    // Ended, alert 1 is the most recently changed; then the oldest.
    cache.updateItem(commented(1, AlertState::Ended));
    cache.updateItem(commented(21, AlertState::Ended));
    listed = ids(view);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::uint64_t>{1, 18, 19, 20, 21}));
}

// The alert cache's bound is one of memory: at its budget it holds no more
// of the heap than the budget, for alerts of short texts (where the blocks,
// nodes and the store's own entries are most of the cost) as for long ones.
TEST(GridEntryCacheTest, AtItsByteBudgetTheAlertCacheHoldsNoMoreHeapThanItsBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps its own books";
#else
    struct Case {
        char const* name;
        std::size_t textBytes;
        std::size_t commentBytes;
    };
    for (auto const& [name, textBytes, commentBytes] : std::vector<Case>{
             {"short texts", 10, 0},
             {"texts with a value", 1100, 0},
             {"long texts, commented", 4096, 4096},
         }) {
        std::size_t const budget = 4 * 1024 * 1024;
        auto const before = ::mallinfo2().uordblks;
        {
            GridEntryCache<Alert> cache;
            cache.byteBudget = budget;
            for (std::uint64_t id = 1; id <= 40'000; ++id) {
                auto a = alert(id, 2001, static_cast<std::int64_t>(id));
                a.state = AlertState::Ended;
                a.texts[0] = std::string(textBytes, 't');
                a.texts[1] = std::string(textBytes, 'u');
                a.comment = std::string(commentBytes, 'c');
                cache.updateItem(std::move(a));
            }
            ASSERT_GT(cache.evictedCount, 0u) << name;
            auto const held = ::mallinfo2().uordblks - before;
            EXPECT_LE(held, budget + budget / 32) << name << ": " << cache.storedCount() << " alerts stored";
        }
    }
#endif
}

}  // namespace
