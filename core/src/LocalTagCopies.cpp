/*
 * Keeps separate copies of tags for each session, made at the first write and holding just the
 * elements written; expand fills the rest in from the default value. A write first estimates what
 * it adds and frees, and is refused before a container changes if the total would pass
 * budgetBytes. The bytes of a session and the sum over all of them, held, move together, so
 * closing a session can give back its share at once. No lock is taken here.
 */
#include "ostrel/core/LocalTagCopies.hpp"

#include <algorithm>
#include <utility>

namespace OstrelIot {

namespace {

// What the copies hold, counted as the containers hold it: a tree node per
// element, a hash node per copy, a tree node per session.
constexpr std::size_t ELEMENT_BYTES = sizeof(TagFieldValue) + 48;
constexpr std::size_t COPY_BYTES = 128;
constexpr std::size_t SESSION_BYTES = 128;

std::size_t textBytes(TagValue const& value) { return value.isText() ? std::get<std::string>(value.value).size() : 0; }

}  // namespace

TagValue const& LocalTagCopies::Copy::valueAt(std::uint32_t index) const {
    auto const found = written.find(index);
    return found != written.end() ? found->second.value : defaultValue;
}

LocalTagCopies::Copies const* LocalTagCopies::copiesOf(std::uint32_t session) const {
    auto const found = sessions.find(session);
    return found != sessions.end() ? &found->second.tags : nullptr;
}

LocalTagCopies::Copy const* LocalTagCopies::find(std::uint32_t session, std::string const& id) const {
    auto const* copies = copiesOf(session);
    if (copies == nullptr) return nullptr;
    auto const found = copies->find(id);
    return found != copies->end() ? &found->second : nullptr;
}

std::uint32_t LocalTagCopies::countFor(std::uint32_t session, TagDefinition const& definition) const {
    // An existing copy answers with the count it was made with, even if the definition has another
    // size by now.
    if (auto const* copy = find(session, definition.id)) return copy->count;
    return std::max<std::uint32_t>(definition.arraySize, 1);
}

std::size_t LocalTagCopies::mostAddedByElement(std::size_t textBytes) {
    return ELEMENT_BYTES + std::max(textBytes, CONVERTED_TEXT_BYTES);
}

// An upper bound without the elements: it counts a new session too, which write charges only for
// the session's first copy.
std::size_t LocalTagCopies::mostAddedByCopy(TagDefinition const& definition) {
    return COPY_BYTES + SESSION_BYTES + definition.id.size() + definition.name.size() +
           textBytes(definition.defaultValue);
}

bool LocalTagCopies::write(std::uint32_t session, TagDefinition const& definition, TagFieldValue element,
                           TimePoint now) {
    auto const* copy = find(session, definition.id);
    // What the write adds, as the containers hold it; a rewritten element
    // gives back what its value held.
    std::size_t added = ELEMENT_BYTES + textBytes(element.value);
    std::size_t freed = 0;
    // Example: a text of 10 bytes rewritten with one of 4 adds ELEMENT_BYTES + 4 and frees
    // ELEMENT_BYTES + 10, so held falls by 6.
    if (copy) {
        if (auto const old = copy->written.find(element.index); old != copy->written.end()) {
            freed = ELEMENT_BYTES + textBytes(old->second.value);
        }
    } else {
        added += COPY_BYTES + definition.id.size() + definition.name.size() + textBytes(definition.defaultValue);
        if (!sessions.contains(session)) added += SESSION_BYTES;
    }
    // A write that does not grow the total passes even at a full budget. Testing added > freed
    // first also keeps the unsigned difference from wrapping.
    if (added > freed && held + (added - freed) > budgetBytes) return false;
    auto& own = sessions[session];
    auto [stored, made] = own.tags.try_emplace(definition.id);
    if (made) {
        stored->second.name = definition.name;
        stored->second.defaultValue = definition.defaultValue;
        stored->second.made = now;
        stored->second.count = std::max<std::uint32_t>(definition.arraySize, 1);
    }
    // Added before subtracted: the sum already contains freed, so it can't drop below zero on the
    // way.
    own.bytes = own.bytes + added - freed;
    held = held + added - freed;
    auto const index = element.index;
    stored->second.written.insert_or_assign(index, std::move(element));
    return true;
}

Tag LocalTagCopies::expand(std::string const& id, Copy const& copy) {
    Tag tag{id, copy.name, {}};
    tag.values.reserve(copy.count);
    auto next = copy.written.begin();
    // Walks the indexes and the written elements side by side, which relies on written being
    // ordered by index. With a count of 3 and only index 1 written, the result is default,
    // written, default; the defaults carry the time the copy was made.
    for (std::uint32_t i = 0; i < copy.count; ++i) {
        if (next != copy.written.end() && next->first == i) {
            tag.values.push_back(next->second);
            ++next;
        } else {
            tag.values.push_back(TagFieldValue{i, copy.defaultValue, copy.made, TagState::OK});
        }
    }
    return tag;
}

void LocalTagCopies::closeSession(std::uint32_t session) {
    auto const found = sessions.find(session);
    if (found == sessions.end()) return;
    held -= found->second.bytes;
    sessions.erase(found);
}

void LocalTagCopies::clear() {
    sessions.clear();
    held = 0;
}

}  // namespace OstrelIot
