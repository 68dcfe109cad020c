#pragma once

#include "GridQuery.hpp"

#include "ostrel/core/Alert.hpp"
#include "ostrel/core/AlertBounds.hpp"
#include "ostrel/core/DmItem.hpp"
#include "ostrel/core/HeapBytes.hpp"
#include "ostrel/core/RecordGridBytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace OstrelIot {

// What a change of a grid's item means for the client's rows.
enum class DataChangedType : std::int32_t { New = 0, Updated = 1, Removed = 2, OutsideWindow = 4 };

}  // namespace OstrelIot

namespace OstrelIot::TessalWebserver {

enum class ViewType : std::int32_t { AlertList = 0, AlertProtocol = 1, DataManagement = 2 };

// One grid of one operator session.
struct ViewIdentifier {
    std::string requestControlId;
    std::uint32_t sessionId = 0;

    friend bool operator<(ViewIdentifier const& a, ViewIdentifier const& b) {
        return std::tie(a.requestControlId, a.sessionId) < std::tie(b.requestControlId, b.sessionId);
    }
    friend bool operator==(ViewIdentifier const& a, ViewIdentifier const& b) = default;
};

// One query's result: the items it admits in its order. Copies share the
// live list of the cached view; the items themselves never change.
template <class T>
struct View {
    std::set<ViewIdentifier> identifiers;
    std::shared_ptr<std::vector<std::shared_ptr<T>>> items = std::make_shared<std::vector<std::shared_ptr<T>>>();
    std::vector<Filter> filters;
    std::vector<Sort> sorts;
    std::string language;
    ViewType viewType = ViewType::AlertList;
    std::string viewName;
    // What the grid that made the view was granted for it (a ticket of the
    // server's views), given back once the view goes with its last grid.
    std::shared_ptr<void const> charge;
};

template <class T>
struct UpdateResult {
    std::set<ViewIdentifier> identifiers;
    std::int64_t index = 0;
    DataChangedType type = DataChangedType::New;
    std::shared_ptr<T> item;
    std::string language;
    std::uint64_t totalCount = 0;
};

// Where an item is stored: alerts all in one group by their id, records in
// the group of their table by their row id.
template <class T>
struct GridItemTraits;

// What an item holds in memory, counted as the heap holds it (HeapBytes.hpp).
// Whether it may leave the grids (mayLeave) when a budget is passed: an
// alert once it has ended (an open one must stay before the operator), any
// record; they stay in their database. What is left of an item that leaves
// (keyOf): its key, as its removal.
template <>
struct GridItemTraits<Alert> {
    using Key = std::uint64_t;
    static std::string group(Alert const&) { return "Alert"; }
    static Key key(Alert const& alert) { return alert.id; }
    static std::size_t bytes(Alert const& alert) { return alertHeldBytes(alert); }
    static bool mayLeave(Alert const& alert) { return alert.state == AlertState::Ended; }
    static Alert keyOf(Alert const& alert) {
        Alert key;
        key.id = alert.id;
        key.definitionNumber = alert.definitionNumber;
        key.state = AlertState::Ended;
        return key;
    }
};

template <>
struct GridItemTraits<DmItem> {
    using Key = std::int32_t;
    static std::string group(DmItem const& item) { return item.dmId; }
    static Key key(DmItem const& item) { return item.id; }
    // Counted as data management counts what it hands the grids at a start.
    static std::size_t bytes(DmItem const& item) { return dmItemHeldBytes(item); }
    static bool mayLeave(DmItem const&) { return true; }
    // Its table's deletion of it.
    static DmItem keyOf(DmItem const& item) { return DmItem{item.dmId, item.id, 2, {}}; }
};

// The store behind the grids of one item type: every item once, the open
// query results (views) shared by the grids whose queries are equal, and the
// change records of every item change for every view it concerns. Used on
// the service's loop only; it neither logs nor sends.
template <class T>
class GridEntryCache {
public:
    using Traits = GridItemTraits<T>;
    using Key = typename Traits::Key;
    using ItemPtr = std::shared_ptr<T>;
    using ItemList = std::vector<ItemPtr>;
    // True when the item must not appear in a view of that type and name.
    using ViewFilter = std::function<bool(ViewType, std::string const& viewName, T const& item)>;

    std::vector<Sort> defaultSorts{Sort{"Id", SortType::Ascending}};
    ViewFilter viewFilter = [](ViewType, std::string const&, T const&) { return false; };
    // What the stored items may hold together (Traits::bytes); 0: no bound.
    // Past it the least recently stored or changed items leave the store
    // and every view, as a removed item does.
    std::size_t byteBudget = 0;
    // Whether an item may so leave. One that may not (an alert still
    // active, which the operator must see) counts all the same, and may
    // leave once a change makes it evictable.
    std::function<bool(T const&)> evictable = [](T const&) { return true; };

    void setValueSupplier(ValueSupplier<T> supplier) {
        gridFilter.valueSupplier = supplier;
        valueSupplier = std::move(supplier);
    }

    // Replaces the store. Open views are rebuilt from the new store, so they
    // list the new objects and later changes find them. The items are moved
    // into the store: a start's list is not held twice. The list's order is
    // the order of use, the last the most recent.
    void addItems(std::vector<T> items) {
        for (auto const& pending : builds) {
            if (auto const build = pending.lock()) build->replaced = true;
        }
        globalCache.clear();
        uses.clear();
        byUse.clear();
        bytes = 0;
        for (auto& item : items) {
            auto object = std::make_shared<T>(std::move(item));
            used(*object);
            globalCache[Traits::group(*object)][Traits::key(*object)] = std::move(object);
        }
        std::vector<UpdateResult<T>> none;
        evict({}, none);
        for (auto const& view : iterateViewCache()) {
            *view->items = collect(*view);
            sortItems(*view);
        }
    }

    // A new view, built off the loop: its query and the items of its table
    // as they stood when it was asked for. The stored items never change,
    // so a worker may filter and sort them while the loop goes on; the items
    // changed meanwhile are noted here and looked at again when the view
    // opens (openBuilt), so that it lists what a view built at that moment
    // would.
    struct Build {
        View<T> view;
        // The table's items when the build began, in key order.
        std::vector<std::pair<Key, ItemPtr>> items;
        // Used on the loop only.
        std::set<Key> changed;
        bool replaced = false;
    };

    // Opens the grid's data session on the live view of the query, when
    // there is one.
    std::optional<View<T>> openLive(std::uint32_t sessionId, std::string const& requestControlId,
                                    std::vector<Filter> const& filters, std::vector<Sort> const& sorts,
                                    std::string const& language, ViewType viewType, std::string const& viewName) {
        auto view = live(filters, sorts, language, viewType, viewName);
        if (!view) return std::nullopt;
        return attach(std::move(view), sessionId, requestControlId);
    }

    // The live view of the query, opened for no grid; nullptr without one.
    std::shared_ptr<View<T>> live(std::vector<Filter> const& filters, std::vector<Sort> const& sorts,
                                  std::string const& language, ViewType viewType, std::string const& viewName) const {
        auto const it = viewCache.find(QueryKey{filters, sorts, language, viewType, viewName});
        return it == viewCache.end() ? nullptr : it->second.lock();
    }

    // Takes the items for a build: a copy of their pointers, nothing tested.
    // A build that will not be opened (an export's rows) need not follow
    // the changes.
    std::shared_ptr<Build> startBuild(std::vector<Filter> const& filters, std::vector<Sort> const& sorts,
                                      std::string const& language, ViewType viewType, std::string const& viewName,
                                      bool followChanges = true) {
        auto build = std::make_shared<Build>();
        build->view.filters = filters;
        build->view.sorts = sorts;
        build->view.language = language;
        build->view.viewType = viewType;
        build->view.viewName = viewName;
        if (auto const group = globalCache.find(viewName); group != globalCache.end()) {
            build->items.assign(group->second.begin(), group->second.end());
        }
        std::erase_if(builds, [](auto const& pending) { return pending.expired(); });
        if (followChanges) builds.push_back(build);
        return build;
    }

    // Filters and sorts the build's items; on any thread. It reads only the
    // build and the suppliers and filters, which are set before the first
    // grid opens. False when stopped before the end.
    bool runBuild(Build& build, std::atomic<bool> const& stopping) const {
        auto& list = *build.view.items;
        list.clear();
        for (auto const& [key, item] : build.items) {
            if (stopping) return false;
            if (!viewFilter(build.view.viewType, build.view.viewName, *item) &&
                gridFilter.filter(*item, build.view.filters, build.view.language)) {
                list.push_back(item);
            }
        }
        sortItems(build.view);
        return true;
    }

    // Opens the grid's data session on the built view, with the items that
    // changed since the build began looked at again. When a view of the
    // same query opened meanwhile, that one is used; else the new view
    // keeps `charge`.
    View<T> openBuilt(std::shared_ptr<Build> const& build, std::uint32_t sessionId, std::string const& requestControlId,
                      std::shared_ptr<void const> charge = {}) {
        std::erase_if(builds, [&](auto const& pending) { return pending.expired() || pending.lock() == build; });
        auto& built = build->view;
        QueryKey key{built.filters, built.sorts, built.language, built.viewType, built.viewName};
        std::shared_ptr<View<T>> view;
        if (auto it = viewCache.find(key); it != viewCache.end()) view = it->second.lock();
        if (!view) {
            view = std::make_shared<View<T>>(std::move(built));
            view->charge = std::move(charge);
            if (build->replaced) {
                *view->items = collect(*view);
                sortItems(*view);
            } else {
                for (auto const& key : build->changed) renew(*view, build->items, key);
            }
            viewCache.insert_or_assign(std::move(key), view);
        }
        return attach(std::move(view), sessionId, requestControlId);
    }

    View<T> addDataSession(std::uint32_t sessionId, std::string const& requestControlId,
                           std::vector<Filter> const& filters, std::vector<Sort> const& sorts,
                           std::string const& language, ViewType viewType, std::string const& viewName) {
        if (auto live = openLive(sessionId, requestControlId, filters, sorts, language, viewType, viewName)) {
            return *live;
        }
        auto const build = startBuild(filters, sorts, language, viewType, viewName);
        std::atomic<bool> const never{false};
        runBuild(*build, never);
        return openBuilt(build, sessionId, requestControlId);
    }

    void removeDataSession(std::uint32_t sessionId, std::string const& requestControlId) {
        auto session = dataSessions.find(sessionId);
        if (session == dataSessions.end()) return;
        auto entry = session->second.find(requestControlId);
        if (entry == session->second.end()) return;
        entry->second->identifiers.erase(ViewIdentifier{requestControlId, sessionId});
        session->second.erase(entry);
        if (session->second.empty()) dataSessions.erase(session);
    }

    void removeAllDataSessionsForSessionId(std::uint32_t sessionId) {
        auto session = dataSessions.find(sessionId);
        if (session == dataSessions.end()) return;
        for (auto const& [requestControlId, view] : session->second) {
            view->identifiers.erase(ViewIdentifier{requestControlId, sessionId});
        }
        dataSessions.erase(session);
    }

    std::optional<View<T>> getView(std::uint32_t sessionId, std::string const& requestControlId) const {
        auto session = dataSessions.find(sessionId);
        if (session == dataSessions.end()) return std::nullopt;
        auto entry = session->second.find(requestControlId);
        if (entry == session->second.end()) return std::nullopt;
        return *entry->second;
    }

    // Stores the item (into the stored object when there is one) and moves
    // it into, within or out of every live view.
    // By value: the loop moves a change's item (a record of hundreds of KiB)
    // into the store instead of copying it.
    std::vector<UpdateResult<T>> updateItem(T item) {
        auto const views = iterateViewCache();
        ItemPtr const stored = findStored(item);
        // The positions are found before the values change, while every view
        // is still sorted around the stored object. The binary search itself
        // tells whether a view lists it: running the view's filters first
        // would cost each change its filters twice, and a text filter over a
        // long record text costs more than the whole search.
        std::vector<std::optional<std::size_t>> positions;
        positions.reserve(views.size());
        for (auto const& view : views) positions.push_back(stored ? findPosition(*view, stored) : std::nullopt);
        ItemPtr const object = updateGlobalCache(std::move(item));
        std::vector<UpdateResult<T>> results;
        for (std::size_t v = 0; v < views.size(); ++v) {
            auto& view = *views[v];
            bool const passes = gridFilter.filter(*object, view.filters, view.language);
            auto const& position = positions[v];
            if (!position && passes) {
                onNewItemInView(results, object, view);
            } else if (position && passes) {
                onExistingItemUpdatedInView(results, object, view, static_cast<std::int64_t>(*position));
            } else if (position) {
                view.items->erase(view.items->begin() + static_cast<std::ptrdiff_t>(*position));
                results.push_back(result(view, static_cast<std::int64_t>(*position), DataChangedType::Removed, object));
            }
        }
        // What the item pushes out leaves the views after its own move.
        evict(views, results);
        return results;
    }

    // The places of the items that stay whatever the budget.
    std::vector<std::pair<std::string, Key>> keptPlaces() const {
        std::vector<std::pair<std::string, Key>> places;
        for (auto const& [group, items] : globalCache) {
            for (auto const& [key, item] : items) {
                if (!evictable(*item)) places.emplace_back(group, key);
            }
        }
        return places;
    }

    std::vector<UpdateResult<T>> removeItems(std::vector<T> const& items) {
        auto const views = iterateViewCache();
        std::vector<UpdateResult<T>> results;
        for (auto const& item : items) remove(Traits::group(item), Traits::key(item), views, results);
        return results;
    }

    // Every item that may leave the store (evictable) leaves it, as removed
    // items do: what waited for the loop held too many of their changes to
    // name them.
    std::vector<UpdateResult<T>> removeEvictable() {
        std::vector<std::pair<std::string, Key>> leaving;
        for (auto const& [group, items] : globalCache) {
            for (auto const& [key, item] : items) {
                if (evictable(*item)) leaving.emplace_back(group, key);
            }
        }
        auto const views = iterateViewCache();
        std::vector<UpdateResult<T>> results;
        for (auto const& [group, key] : leaving) remove(group, key, views, results);
        return results;
    }

    // A change stores a new object and never changes a stored one: pages
    // and exports convert the objects they took from a view on a worker
    // thread, while the views move on.
    ItemPtr updateGlobalCache(T item) {
        auto object = std::make_shared<T>(std::move(item));
        globalCache[Traits::group(*object)][Traits::key(*object)] = object;
        used(*object);
        noteChanged(Traits::group(*object), Traits::key(*object));
        return object;
    }

    void onNewItemInView(std::vector<UpdateResult<T>>& results, ItemPtr const& item, View<T>& view) const {
        if (viewFilter(view.viewType, view.viewName, *item)) return;
        auto& list = *view.items;
        auto const keys = keysOf(view, *item);
        auto const at = std::partition_point(list.begin(), list.end(), before(view, keys));
        auto const index = at - list.begin();
        list.insert(at, item);
        results.push_back(result(view, index, DataChangedType::New, item));
    }

    // The same outcome as erasing the item and inserting it again at its
    // lower bound, but only the elements between the old and the new place
    // move, and nothing at all when the place stays.
    void onExistingItemUpdatedInView(std::vector<UpdateResult<T>>& results, ItemPtr const& item, View<T>& view,
                                     std::int64_t oldIndex) const {
        auto& list = *view.items;
        auto const old = list.begin() + oldIndex;
        *old = item;
        if (viewFilter(view.viewType, view.viewName, *item)) {
            list.erase(old);
            results.push_back(result(view, oldIndex, DataChangedType::Removed, item));
            return;
        }
        // Most changes keep the place: the neighbours tell, without a search.
        auto const keys = keysOf(view, *item);
        auto const isBefore = before(view, keys);
        std::int64_t newIndex = oldIndex;
        if (old != list.begin() && !isBefore(*(old - 1))) {
            auto const target = std::partition_point(list.begin(), old, isBefore);
            newIndex = target - list.begin();
            std::rotate(target, old, old + 1);
        } else if (old + 1 != list.end() && isBefore(*(old + 1))) {
            auto const after = std::partition_point(old + 1, list.end(), isBefore);
            newIndex = (after - list.begin()) - 1;
            std::rotate(old, old + 1, after);
        }
        if (newIndex == oldIndex) {
            results.push_back(result(view, oldIndex, DataChangedType::Updated, item));
        } else {
            results.push_back(result(view, oldIndex, DataChangedType::Removed, item));
            results.push_back(result(view, newIndex, DataChangedType::New, item));
        }
    }

    // The live views in query order; views whose last grid closed are
    // forgotten on the way.
    std::vector<std::shared_ptr<View<T>>> iterateViewCache() {
        std::vector<std::shared_ptr<View<T>>> views;
        views.reserve(viewCache.size());
        for (auto it = viewCache.begin(); it != viewCache.end();) {
            if (auto view = it->second.lock()) {
                views.push_back(std::move(view));
                ++it;
            } else {
                it = viewCache.erase(it);
            }
        }
        return views;
    }

    // The values of the sort columns of an item, computed once for the many
    // comparisons of a search or a sort, and its key.
    struct Keys {
        std::vector<ColumnValue> values;
        Key key{};
    };
    Keys keysOf(std::vector<Sort> const& sorts, std::string const& language, T const& item) const {
        auto const& used = sorts.empty() ? defaultSorts : sorts;
        Keys keys;
        keys.values.reserve(used.size());
        for (auto const& sort : used) keys.values.push_back(valueSupplier(sort.columnName, item, language));
        keys.key = Traits::key(item);
        return keys;
    }
    // The order of a view: compareItem, and among items it finds equal the
    // smaller key first. Without that last step a long run of equal items
    // (all alerts not yet acknowledged, under "AckTime") would have to be
    // scanned to find one of them; with it every item has one place, found
    // by binary search, and a view built afresh has the order of one kept
    // up to date. -1, 0 or 1.
    int compareKeys(std::vector<Sort> const& sorts, Keys const& a, Keys const& b) const {
        auto const& used = sorts.empty() ? defaultSorts : sorts;
        for (std::size_t i = 0; i < used.size() && i < a.values.size() && i < b.values.size(); ++i) {
            auto const& va = a.values[i].get();
            auto const& vb = b.values[i].get();
            if (!va.hasValue && !vb.hasValue) break;
            if (int const r = compareColumnValues(va, vb, used[i].sortType)) return r;
        }
        return a.key < b.key ? -1 : (b.key < a.key ? 1 : 0);
    }
    int compareToKeys(std::vector<Sort> const& sorts, std::string const& language, T const& a, Keys const& b) const {
        auto const& used = sorts.empty() ? defaultSorts : sorts;
        for (std::size_t i = 0; i < used.size() && i < b.values.size(); ++i) {
            auto const column = valueSupplier(used[i].columnName, a, language);
            auto const& va = column.get();
            auto const& vb = b.values[i].get();
            if (!va.hasValue && !vb.hasValue) break;
            if (int const r = compareColumnValues(va, vb, used[i].sortType)) return r;
        }
        auto const key = Traits::key(a);
        return key < b.key ? -1 : (b.key < key ? 1 : 0);
    }

    // True when a orders before b under the sorts (or the default sorts).
    bool compareItem(std::vector<Sort> const& sorts, std::string const& language, T const& a, T const& b) const {
        auto const& used = sorts.empty() ? defaultSorts : sorts;
        for (auto const& sort : used) {
            auto const columnA = valueSupplier(sort.columnName, a, language);
            auto const columnB = valueSupplier(sort.columnName, b, language);
            auto const& va = columnA.get();
            auto const& vb = columnB.get();
            // Two missing values end the comparison: the later columns of
            // items without this one are not looked at.
            if (!va.hasValue && !vb.hasValue) return false;
            int const r = compareColumnValues(va, vb, sort.sortType);
            if (r != 0) return r < 0;
        }
        return false;
    }

    std::size_t viewCacheSize() const { return viewCache.size(); }
    std::size_t storedBytes() const { return bytes; }
    std::size_t storedCount() const {
        std::size_t count = 0;
        for (auto const& [group, items] : globalCache) count += items.size();
        return count;
    }

private:
    struct QueryKey {
        std::vector<Filter> filters;
        std::vector<Sort> sorts;
        std::string language;
        ViewType viewType;
        std::string viewName;
    };

    struct QueryKeyLess {
        bool operator()(QueryKey const& a, QueryKey const& b) const {
            if (filtersLess(a.filters, b.filters)) return true;
            if (filtersLess(b.filters, a.filters)) return false;
            if (sortsLess(a.sorts, b.sorts)) return true;
            if (sortsLess(b.sorts, a.sorts)) return false;
            return std::tie(a.language, a.viewType, a.viewName) < std::tie(b.language, b.viewType, b.viewName);
        }
    };

    View<T> attach(std::shared_ptr<View<T>> view, std::uint32_t sessionId, std::string const& requestControlId) {
        ViewIdentifier identifier{requestControlId, sessionId};
        auto& entry = dataSessions[sessionId][requestControlId];
        // A grid opened again leaves the view it used before, so that view
        // sends it nothing further and dies with its last grid.
        if (entry && entry != view) entry->identifiers.erase(identifier);
        view->identifiers.insert(identifier);
        entry = std::move(view);
        return *entry;
    }

    // The item of the key as the build took it leaves the view, and as it
    // is stored now enters it when it passes.
    void renew(View<T>& view, std::vector<std::pair<Key, ItemPtr>> const& taken, Key const& key) {
        auto const was = std::lower_bound(taken.begin(), taken.end(), key,
                                          [](auto const& entry, Key const& k) { return entry.first < k; });
        if (was != taken.end() && was->first == key) {
            if (auto const position = findPosition(view, was->second)) {
                view.items->erase(view.items->begin() + static_cast<std::ptrdiff_t>(*position));
            }
        }
        auto const group = globalCache.find(view.viewName);
        if (group == globalCache.end()) return;
        auto const now = group->second.find(key);
        if (now == group->second.end()) return;
        auto const& item = now->second;
        if (viewFilter(view.viewType, view.viewName, *item) || !gridFilter.filter(*item, view.filters, view.language)) {
            return;
        }
        auto& list = *view.items;
        auto const keys = keysOf(view, *item);
        list.insert(std::partition_point(list.begin(), list.end(), before(view, keys)), item);
    }

    // A stored item changed, came or went: the builds under way of its
    // table look at it again when they open.
    void noteChanged(std::string const& groupName, Key const& key) {
        for (auto const& pending : builds) {
            if (auto const build = pending.lock(); build && build->view.viewName == groupName) {
                build->changed.insert(key);
            }
        }
    }

    Keys keysOf(View<T> const& view, T const& item) const { return keysOf(view.sorts, view.language, item); }
    // Whether a listed element orders before the item of the keys.
    auto before(View<T> const& view, Keys const& keys) const {
        return [this, &view, &keys](ItemPtr const& element) {
            return compareToKeys(view.sorts, view.language, *element, keys) < 0;
        };
    }

    // Takes the item out of the store and out of every view that lists it.
    void remove(std::string const& groupName, Key const& key, std::vector<std::shared_ptr<View<T>>> const& views,
                std::vector<UpdateResult<T>>& results) {
        auto group = globalCache.find(groupName);
        if (group == globalCache.end()) return;
        auto entry = group->second.find(key);
        if (entry == group->second.end()) return;
        ItemPtr const object = entry->second;
        for (auto const& view : views) {
            if (auto const position = findPosition(*view, object)) {
                view->items->erase(view->items->begin() + static_cast<std::ptrdiff_t>(*position));
                results.push_back(
                    result(*view, static_cast<std::int64_t>(*position), DataChangedType::Removed, object));
            }
        }
        group->second.erase(entry);
        if (group->second.empty()) globalCache.erase(group);
        noteChanged(groupName, key);
        if (auto const use = uses.find({groupName, key}); use != uses.end()) {
            bytes -= use->second.bytes;
            byUse.erase(use->second.tick);
            uses.erase(use);
        }
    }

    // The item was stored or changed: it is now the most recently used.
    void used(T const& item) {
        if (byteBudget == 0) return;
        Place place{Traits::group(item), Traits::key(item)};
        auto const [use, added] = uses.try_emplace(place);
        if (!added) {
            byUse.erase(use->second.tick);
            bytes -= use->second.bytes;
        }
        // Tick 0 stands for "not in byUse": the clock starts at 1.
        use->second = Use{evictable(item) ? ++useClock : 0, Traits::bytes(item) + bookkeepingBytes(place)};
        bytes += use->second.bytes;
        if (use->second.tick != 0) byUse.emplace(use->second.tick, std::move(place));
    }

    void evict(std::vector<std::shared_ptr<View<T>>> const& views, std::vector<UpdateResult<T>>& results) {
        while (byteBudget != 0 && bytes > byteBudget && !byUse.empty()) {
            auto const oldest = byUse.begin()->second;
            remove(oldest.first, oldest.second, views, results);
            ++evictedCount;
        }
    }

    ItemList collect(View<T> const& view) {
        ItemList list;
        auto const& group = globalCache[view.viewName];
        for (auto const& [key, item] : group) {
            if (!viewFilter(view.viewType, view.viewName, *item) &&
                gridFilter.filter(*item, view.filters, view.language)) {
                list.push_back(item);
            }
        }
        return list;
    }

    // Each item's sort values are computed once, not at every comparison.
    void sortItems(View<T>& view) const {
        auto& list = *view.items;
        std::vector<std::pair<Keys, ItemPtr>> decorated;
        decorated.reserve(list.size());
        for (auto& item : list) decorated.emplace_back(keysOf(view, *item), std::move(item));
        std::sort(decorated.begin(), decorated.end(), [this, &view](auto const& a, auto const& b) {
            return compareKeys(view.sorts, a.first, b.first) < 0;
        });
        for (std::size_t i = 0; i < list.size(); ++i) list[i] = std::move(decorated[i].second);
    }

    ItemPtr findStored(T const& item) const {
        auto group = globalCache.find(Traits::group(item));
        if (group == globalCache.end()) return nullptr;
        auto entry = group->second.find(Traits::key(item));
        return entry == group->second.end() ? nullptr : entry->second;
    }

    // The list is sorted by the object's current values and its key, so a
    // binary search finds it, for every view at every change.
    std::optional<std::size_t> findPosition(View<T> const& view, ItemPtr const& object) const {
        auto const& list = *view.items;
        auto const keys = keysOf(view, *object);
        auto const it = std::partition_point(list.begin(), list.end(), before(view, keys));
        if (it != list.end() && *it == object) return static_cast<std::size_t>(it - list.begin());
        return std::nullopt;
    }

    UpdateResult<T> result(View<T> const& view, std::int64_t index, DataChangedType type, ItemPtr const& item) const {
        return UpdateResult<T>{view.identifiers, index, type, item, view.language, view.items->size()};
    }

    GridFilter<T> gridFilter;
    ValueSupplier<T> valueSupplier = [](std::string const&, T const&, std::string const&) { return ColumnValue{}; };
    std::map<std::string, std::map<Key, ItemPtr>> globalCache;
    std::map<std::uint32_t, std::map<std::string, std::shared_ptr<View<T>>>> dataSessions;
    std::map<QueryKey, std::weak_ptr<View<T>>, QueryKeyLess> viewCache;
    // Builds begun and not yet opened; one whose request went is dropped.
    std::vector<std::weak_ptr<Build>> builds;
    // With a byte budget: each stored item's last use and size, and the
    // items in the order of their last use.
    using Place = std::pair<std::string, Key>;
    struct Use {
        std::uint64_t tick = 0;
        std::size_t bytes = 0;
    };
    // What the store spends on an item besides the item: its place in the
    // store and its two entries of use, each naming its group.
    static std::size_t bookkeepingBytes(Place const& place) {
        return treeNodeBytes<typename std::map<Key, ItemPtr>::value_type>() +
               treeNodeBytes<typename std::map<Place, Use>::value_type>() +
               treeNodeBytes<typename std::map<std::uint64_t, Place>::value_type>() + 2 * heapBytes(place.first);
    }

    std::map<Place, Use> uses;
    std::map<std::uint64_t, Place> byUse;
    std::uint64_t useClock = 0;
    std::size_t bytes = 0;

public:
    // Items that left the store for the budget, since it was made.
    std::uint64_t evictedCount = 0;
};

extern template class GridEntryCache<Alert>;
extern template class GridEntryCache<DmItem>;

}  // namespace OstrelIot::TessalWebserver
