#pragma once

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
template <class Item>
class SharedList {
public:
    using Share = std::shared_ptr<std::vector<Item> const>;

    // An empty list.
    SharedList() = default;
    // Implicit: callers that build a list of their own hand it over whole,
    // and holders of a share pass it on as it is.
    SharedList(std::vector<Item> items) : shared(std::make_shared<std::vector<Item> const>(std::move(items))) {}
    SharedList(std::initializer_list<Item> items) : SharedList(std::vector<Item>(items)) {}
    SharedList(Share share) : shared(std::move(share)) {}

    std::vector<Item> const& items() const {
        static std::vector<Item> const none;
        return shared ? *shared : none;
    }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }

private:
    Share shared;
};

// The definitions of a shared list by id, in ascending (byte-wise) id order,
// read as an ordered map from id to definition: find/at/contains by id,
// iteration with `first` (the id) and `second` (the definition), and
// `lookup` for a pointer that is null when the id is unknown. Of a repeated
// id the first definition in the list counts, as everywhere in the
// program: the store, the bridge and the drivers must agree on which
// definition a write goes to. A view onto
// the list: it holds a share of it and one pointer per distinct id, so the
// definitions stay valid as long as the index. Definition needs a
// std::string `id`.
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
    explicit DefinitionIndex(List list) : source(std::move(list)) {
        auto const& items = source.items();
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
    }

    const_iterator begin() const { return const_iterator(byId.data()); }
    const_iterator end() const { return const_iterator(byId.data() + byId.size()); }
    // end() when missing.
    const_iterator find(std::string_view id) const {
        auto const found =
            std::lower_bound(byId.begin(), byId.end(), id,
                             [](auto const* definition, std::string_view key) { return definition->id < key; });
        if (found == byId.end() || (*found)->id != id) return end();
        return const_iterator(byId.data() + (found - byId.begin()));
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
    std::size_t size() const { return byId.size(); }
    bool empty() const { return byId.empty(); }
    void clear() {
        byId.clear();
        byId.shrink_to_fit();
        source = List();
    }

    // The list as it was handed over, repeated ids included.
    List const& list() const { return source; }

private:
    List source;
    std::vector<Definition const*> byId;
};

}  // namespace OstrelIot
