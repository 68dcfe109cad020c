#pragma once

#include "ostrel/core/DefinitionIndex.hpp"
#include "ostrel/driver/DriverTagDefinition.hpp"

#include <boost/iterator/indirect_iterator.hpp>

#include <string>
#include <string_view>
#include <vector>

// The definitions a driver is given: one list, never changed once made, of
// which the driver keeps a share. With ten thousand tags, a converted copy
// per holder (the queued hand-over, the driver's map) costs megabytes.
using DriverTagDefinitionList = OstrelIot::SharedList<DriverTagDefinition>;

// A driver's definitions by id in ascending (byte-wise) id order, read as
// the ordered map from id to definition it replaces. Of two definitions with
// one id, the first in the list counts.
using DriverTagDefinitionIndex = OstrelIot::DefinitionIndex<DriverTagDefinition>;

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
