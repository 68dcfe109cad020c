#pragma once

#include "ostrel/driver/DriverTagDefinition.hpp"

#include <boost/iterator/indirect_iterator.hpp>

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The definitions a driver is given: one list, never changed once made, of
// which the driver keeps a share. With ten thousand tags, a converted copy
// per holder (the queued hand-over, the driver's map) costs megabytes.
class DriverTagDefinitionList {
public:
    // An empty list.
    DriverTagDefinitionList() = default;
    // Implicit: callers that build a list of their own hand it over whole.
    DriverTagDefinitionList(std::vector<DriverTagDefinition> definitions);
    DriverTagDefinitionList(std::initializer_list<DriverTagDefinition> definitions);

    std::vector<DriverTagDefinition> const& items() const;
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }

private:
    std::shared_ptr<std::vector<DriverTagDefinition> const> definitions;
};

// A driver's definitions by id in ascending (byte-wise) id order, read as
// the ordered map from id to definition it replaces: find/at/contains by id,
// iteration with `first` (the id) and `second` (the definition). A view onto
// a shared list: it holds a share of the list and one pointer per distinct
// id, so the definitions stay valid as long as the index. Of two
// definitions with one id, the later in the list counts.
class DriverTagDefinitionIndex {
public:
    struct Entry {
        std::string const& first;
        DriverTagDefinition const& second;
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
        explicit const_iterator(DriverTagDefinition const* const* at) : at(at) {}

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
        DriverTagDefinition const* const* at = nullptr;
    };
    using iterator = const_iterator;

    DriverTagDefinitionIndex() = default;
    explicit DriverTagDefinitionIndex(DriverTagDefinitionList list);

    const_iterator begin() const { return const_iterator(byId.data()); }
    const_iterator end() const { return const_iterator(byId.data() + byId.size()); }
    // end() when missing.
    const_iterator find(std::string_view id) const;
    bool contains(std::string_view id) const { return find(id) != end(); }
    std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
    // Fails with std::out_of_range ("map::at", as the map did) when missing.
    DriverTagDefinition const& at(std::string_view id) const;
    // Distinct ids.
    std::size_t size() const { return byId.size(); }
    bool empty() const { return byId.empty(); }
    void clear();

    // The list as it was handed over, repeated ids included.
    DriverTagDefinitionList const& list() const { return source; }

private:
    DriverTagDefinitionList source;
    std::vector<DriverTagDefinition const*> byId;
};

// The ids of a driver's registered tags in ascending (byte-wise) order, read
// as the ordered set of texts it replaces. An id of a definition is held as
// a pointer to that definition's own id; only an id without definition (a
// registration is not checked) is copied. The registration is emptied
// whenever the definitions are replaced, so the pointers never outlive them.
class RegisteredTagIds {
public:
    using const_iterator = boost::indirect_iterator<std::vector<std::string const*>::const_iterator>;
    using iterator = const_iterator;

    RegisteredTagIds() = default;
    // Repeated ids collapse.
    RegisteredTagIds(std::vector<std::string> const& ids, DriverTagDefinitionIndex const& definitions);
    // Pointers into `unknown` survive a move, not a copy.
    RegisteredTagIds(RegisteredTagIds&&) = default;
    RegisteredTagIds& operator=(RegisteredTagIds&&) = default;
    RegisteredTagIds(RegisteredTagIds const&) = delete;
    RegisteredTagIds& operator=(RegisteredTagIds const&) = delete;

    const_iterator begin() const { return const_iterator(sorted.begin()); }
    const_iterator end() const { return const_iterator(sorted.end()); }
    bool contains(std::string_view id) const;
    std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
    std::size_t size() const { return sorted.size(); }
    bool empty() const { return sorted.empty(); }
    void clear();

private:
    std::vector<std::string const*> sorted;
    // The ids without definition; never grows after construction.
    std::vector<std::string> unknown;
};
