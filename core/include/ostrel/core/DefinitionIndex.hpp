#pragma once

#include "ostrel/core/ReleaseOffLoop.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OstrelIot {

// A list handed round among holders: one vector, never changed once made, of
// which each holder keeps a share. With ten thousand tags a copy per holder
// would cost megabytes.
//
// A list may carry the order of its items by id, made once by its maker
// (DefinitionIndex::indexed): every DefinitionIndex of it then takes that order instead
// of sorting the list again on its own loop, which for a hundred thousand
// definitions is tens of milliseconds per holder and change.
//
// A large list is freed off the loops (releaseOffLoop): the holder that lets
// go last may be any loop, and a hundred thousand definitions are hundreds
// of thousands of frees.
template <class Item>
class SharedList {
public:
    using Share = std::shared_ptr<std::vector<Item> const>;
    // Items by id, each id once: pointers into the list.
    using Order = std::vector<Item const*>;
    // Lists of this many items and more are freed off the loop that lets go
    // last; a smaller one costs less to free than to hand over.
    static constexpr std::size_t RELEASED_OFF_LOOP = 1024;

    // An empty list.
    SharedList() = default;
    // Implicit: callers that build a list of their own hand it over whole,
    // and holders of a share pass it on as it is.
    SharedList(std::vector<Item> items) : shared(keep(std::move(items), nullptr)) {}
    SharedList(std::initializer_list<Item> items) : SharedList(std::vector<Item>(items)) {}
    SharedList(Share share) : shared(std::move(share)) {}

    std::vector<Item> const& items() const {
        static std::vector<Item> const none;
        return shared ? *shared : none;
    }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    Share const& share() const { return shared; }
    // The order the list was made with, or null.
    std::shared_ptr<Order const> order() const {
        auto const* keeping = shared ? std::get_deleter<Keeping>(shared) : nullptr;
        return keeping ? keeping->order : nullptr;
    }

private:
    template <class>
    friend class DefinitionIndex;

    // The list with its order, which `order` makes from the items once
    // they are in place: only the index makes one, by its own rules.
    template <class MakeOrder>
    static SharedList withOrder(std::vector<Item> items, MakeOrder&& order) {
        auto held = std::make_unique<std::vector<Item> const>(std::move(items));
        auto made = std::make_shared<Order const>(order(*held));
        return SharedList(keep(std::move(held), std::move(made)));
    }

    // The deleter of the lists made here, which also holds what the list
    // carries: never changed once the list is shared.
    struct Keeping {
        std::shared_ptr<Order const> order;
        void operator()(std::vector<Item> const* items) noexcept {
            if (items->size() >= RELEASED_OFF_LOOP) {
                try {
                    releaseOffLoop([items, order = order]() mutable {
                        order.reset();
                        delete items;
                    });
                    order.reset();
                    return;
                } catch (...) {
                    // Without room to hand it over, here after all.
                }
            }
            delete items;
            order.reset();
        }
    };
    static Share keep(std::vector<Item> items, std::shared_ptr<Order const> order) {
        return keep(std::make_unique<std::vector<Item> const>(std::move(items)), std::move(order));
    }
    static Share keep(std::unique_ptr<std::vector<Item> const> items, std::shared_ptr<Order const> order) {
        // Should the control block fail to come, the deleter frees the list.
        return Share(items.release(), Keeping{std::move(order)});
    }

    Share shared;
};

// The definitions of a shared list by id, in ascending (byte-wise) id order,
// read as an ordered map from id to definition: find/at/contains by id,
// iteration with `first` (the id) and `second` (the definition), and
// `lookup` for a pointer that is null when the id is unknown. Of a repeated
// id the first definition in the list counts, as everywhere in the
// program: the store, the bridge and the drivers must agree on which
// definition a write goes to. A view onto
// the list: it holds a share of it and one pointer per distinct id (the
// list's own when it carries its order), so the definitions stay valid as
// long as the index. Definition needs a std::string `id`.
template <class Definition>
class DefinitionIndex {
public:
    using List = SharedList<Definition>;

    struct Entry {
        std::string const& first;
        Definition const& second;
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = Entry;
        struct pointer {
            Entry entry;
            Entry const* operator->() const { return &entry; }
        };

        const_iterator() = default;
        explicit const_iterator(Definition const* const* at) : at(at) {}

        Entry operator*() const { return Entry{(*at)->id, **at}; }
        pointer operator->() const { return pointer{**this}; }
        const_iterator& operator++() {
            ++at;
            return *this;
        }
        const_iterator operator++(int) {
            auto const before = *this;
            ++at;
            return before;
        }
        bool operator==(const_iterator const& other) const = default;

    private:
        Definition const* const* at = nullptr;
    };
    using iterator = const_iterator;

    DefinitionIndex() = default;
    // Takes the order the list carries (List::withOrder with byId), else
    // makes it.
    explicit DefinitionIndex(List list) : source(std::move(list)) {
        byId = source.order();
        if (!byId) byId = std::make_shared<Order const>(DefinitionIndex::byIdOf(source.items()));
    }

    // The list with its order by id, for every index of it to take.
    static List indexed(std::vector<Definition> items) {
        return List::withOrder(std::move(items), &DefinitionIndex::byIdOf);
    }

    // The items in ascending id order, the first of a repeated id only.
    static std::vector<Definition const*> byIdOf(std::vector<Definition> const& items) {
        std::vector<Definition const*> byId;
        byId.reserve(items.size());
        for (auto const& definition : items) byId.push_back(&definition);
        // Stable: of one id, the definitions stay in list order, so the
        // first of each run is the one that counts.
        std::stable_sort(byId.begin(), byId.end(), [](auto const* a, auto const* b) { return a->id < b->id; });
        auto kept = byId.begin();
        for (auto at = byId.begin(); at != byId.end();) {
            auto run = at + 1;
            while (run != byId.end() && (*run)->id == (*at)->id) ++run;
            *kept++ = *at;
            at = run;
        }
        byId.erase(kept, byId.end());
        byId.shrink_to_fit();
        return byId;
    }

    const_iterator begin() const { return const_iterator(ids().data()); }
    const_iterator end() const { return const_iterator(ids().data() + ids().size()); }
    // end() when missing.
    const_iterator find(std::string_view id) const {
        auto const found =
            std::lower_bound(ids().begin(), ids().end(), id,
                             [](auto const* definition, std::string_view key) { return definition->id < key; });
        if (found == ids().end() || (*found)->id != id) return end();
        return const_iterator(ids().data() + (found - ids().begin()));
    }
    // The first definition whose id comes after `id`, known or not.
    const_iterator after(std::string_view id) const {
        auto const found =
            std::upper_bound(ids().begin(), ids().end(), id,
                             [](std::string_view key, auto const* definition) { return key < definition->id; });
        return const_iterator(ids().data() + (found - ids().begin()));
    }
    // Null when missing.
    Definition const* lookup(std::string_view id) const {
        auto const found = find(id);
        return found == end() ? nullptr : &found->second;
    }
    bool contains(std::string_view id) const { return find(id) != end(); }
    std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
    // Fails with std::out_of_range ("map::at", as a map does) when missing.
    Definition const& at(std::string_view id) const {
        auto const* found = lookup(id);
        if (!found) throw std::out_of_range("map::at");
        return *found;
    }
    // Distinct ids.
    std::size_t size() const { return ids().size(); }
    bool empty() const { return ids().empty(); }
    void clear() {
        byId.reset();
        source = List();
    }

    // The list as it was handed over, repeated ids included.
    List const& list() const { return source; }

private:
    using Order = typename List::Order;
    Order const& ids() const {
        static Order const none;
        return byId ? *byId : none;
    }

    List source;
    // Shared with the list when it carries it.
    std::shared_ptr<Order const> byId;
};

}  // namespace OstrelIot
