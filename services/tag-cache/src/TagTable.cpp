#include "TagTable.hpp"

#include "ostrel/core/TagTextBounds.hpp"
#include "ostrel/core/TagHelper.hpp"
#include "ostrel/core/TagTypeConversion.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace OstrelIot::TagCache {

bool isInternal(TagDefinition const& definition) { return definition.driver == "Merker"; }

namespace {

// Only called with an index below the element count, so it fits 32 bits.
TagFieldValue written(std::uint64_t index, TagValue value, TimePoint now) {
    return TagFieldValue{static_cast<std::uint32_t>(index), std::move(value), now, TagState::OK};
}

// The change to publish, holding the element itself: a braced list would
// copy the element (and its text) once more.
TagUpdate change(TagDefinition const& definition, std::optional<std::uint32_t> sessionId, TagFieldValue element) {
    TagUpdate update{definition.id, definition.name, sessionId, {}};
    update.values.push_back(std::move(element));
    return update;
}

std::size_t textBytes(TagValue const& value) { return value.isText() ? std::get<std::string>(value.value).size() : 0; }

// Whether a write that adds `added` bytes and gives back `freed` keeps what
// is held within the budget; a write that shrinks always does.
bool withinBudget(std::size_t held, std::size_t added, std::size_t freed, std::size_t budget) {
    return added <= freed || held + (added - freed) <= budget;
}

void refuseIndex(LogRepeatLimiter& refusals, TagDefinition const& definition, std::uint64_t index, std::size_t count) {
    if (auto const note = refusals.admit("no element")) {
        spdlog::warn("tag-cache: write refused: tag {} has {} element(s), no element {}{}", quotedForLog(definition.id),
                     count, index, *note);
    }
}

}  // namespace

Tag TagTable::makeTag(TagDefinition const& definition, TimePoint now) {
    std::uint32_t const count = definition.arraySize == 0 ? 1 : definition.arraySize;
    TagState const state = isInternal(definition) ? TagState::OK : TagState::COMMUNICATION_ERROR;
    Tag tag{definition.id, definition.name, {}};
    tag.values.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        tag.values.push_back(TagFieldValue{i, definition.defaultValue, now, state});
    }
    return tag;
}

void TagTable::setDefinitions(std::vector<TagDefinition> definitions, TimePoint now) {
    setDefinitions(makeTagDefinitionList(std::move(definitions)), now);
}

void TagTable::setDefinitions(TagDefinitionList newDefinitions, TimePoint now) {
    beginDefinitions(std::move(newDefinitions));
    auto const all = std::numeric_limits<std::size_t>::max();
    takeDefinitions(all, all, now);
}

void TagTable::beginDefinitions(TagDefinitionList newDefinitions) {
    // The entries of a list begun before go with it; the slots it brought
    // stay unseen, and this list's walk takes them again or drops them.
    if (taking) tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(entriesInForce), tags.end());
    taking.emplace();
    taking->listed = ++listsTaken;
    taking->watchedIds.resize(watched.size());
    auto const count = newDefinitions->size();
    taking->order.reserve(count);
    // Room for the ids and entries the list brings, made once here: growing
    // the map or the entries in a step would move all of them there. The
    // new entries are guessed as what the list adds to the count.
    slots.reserve(count);
    auto const capacity = tags.capacity();
    tags.reserve(tags.size() + (count > order.size() ? count - order.size() : 0));
    // The entries moved: what the last batches found is found anew.
    if (tags.capacity() != capacity) recent.clear();
    taking->definitions = std::move(newDefinitions);
}

void TagTable::watchNames(std::vector<std::string> names) {
    watched = std::move(names);
    watchedIds.assign(watched.size(), std::nullopt);
}

std::optional<std::string> TagTable::firstNamed(std::string const& name) const {
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i] == name) return watchedIds[i];
    }
    return std::nullopt;
}

TagTable::Slot const* TagTable::find(std::string const& id) const {
    auto const found = slots.find(id);
    return found == slots.end() || found->second.since > inForce ? nullptr : &found->second;
}

bool TagTable::takeDefinitions(std::size_t definitionsPerStep, std::size_t elementsPerStep, TimePoint now) {
    if (!taking) return true;
    auto& step = *taking;
    auto const& list = *step.definitions;
    auto const coming = 1 - current;
    std::size_t looked = 0;
    std::size_t elements = 0;
    for (; step.next < list.size() && looked < definitionsPerStep && elements < elementsPerStep; ++step.next) {
        auto const position = step.next;
        auto const& definition = list[position];
        ++looked;
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (!step.watchedIds[i] && definition.name == watched[i]) step.watchedIds[i] = definition.id;
        }
        auto [at, added] = slots.try_emplace(definition.id, Slot{{0, 0}, NO_ENTRY, 0, step.listed});
        auto& slot = at->second;
        if (!added && slot.seen == step.listed) continue;  // a repeated id: its first definition counts
        // Read by this walk only: the table's readers look at a slot's
        // position of the list in force, and at an entry only once its list
        // is in force. A slot a list begun before brought is new here too.
        bool const arrived = added || slot.since > inForce;
        slot.seen = step.listed;
        slot.definition[coming] = position;
        if (arrived) {
            slot.since = step.listed;
            slot.entry = NO_ENTRY;
            ++takenIn;
        }
        ++step.named;
        if (definition.local) step.locals.push_back(position);
        // Only the id decides whether an entry survives: its values and size
        // stay even when the type, size, driver or local flag changed.
        auto entry = slot.entry;
        if (entry == NO_ENTRY && !definition.local) {
            entry = tags.size();
            // The entries move: what the last batches found is found anew.
            if (tags.size() == tags.capacity()) recent.clear();
            tags.push_back(makeTag(definition, now));
            elements += tags.back().values.size();
            for (auto const& element : tags.back().values) step.madeText += textBytes(element.value);
            if (arrived) {
                slot.entry = entry;
            } else {
                step.kept.push_back({&slot, entry});
            }
        }
        if (entry != NO_ENTRY) step.order.push_back(&slot);
    }
    if (step.next < list.size()) return false;

    for (auto const& kept : step.kept) kept.slot->entry = kept.entry;
    globalText += step.madeText;
    // Ids no longer defined leave with their entries; the last entry takes
    // the place of one that goes, so no other entry moves. A slot that was
    // never in force has no entry of its own any more.
    if (step.named < slots.size()) {
        for (auto at = slots.begin(); at != slots.end();) {
            if (at->second.seen == step.listed) {
                ++at;
                continue;
            }
            if (auto const entry = at->second.entry; entry != NO_ENTRY && at->second.since <= inForce) {
                for (auto const& element : tags[entry].values) globalText -= textBytes(element.value);
                if (entry + 1 != tags.size()) {
                    tags[entry] = std::move(tags.back());
                    slots.find(tags[entry].id)->second.entry = entry;
                }
                tags.pop_back();
            }
            at = slots.erase(at);
        }
    }
    definitions = std::move(step.definitions);
    locals = std::move(step.locals);
    order = std::move(step.order);
    watchedIds = std::move(step.watchedIds);
    current = coming;
    inForce = step.listed;
    entriesInForce = tags.size();
    recent.clear();
    taking.reset();
    if (!held.empty()) {
        auto const kept = std::exchange(held, {});
        heldBytes = 0;
        apply(kept);
    }
    return true;
}

bool TagTable::takingDefines(std::string const& id) {
    if (!taking) return false;
    auto& step = *taking;
    if (!step.index) step.index.emplace(step.definitions);
    return step.index->contains(id);
}

std::vector<TagUpdate> TagTable::globalUpdates(GlobalPosition& at, std::size_t maxBytes) const {
    std::vector<TagUpdate> updates;
    std::size_t bytes = 0;
    while (at.entry < order.size() && bytes < maxBytes) {
        auto const& tag = tags[order[at.entry]->entry];
        auto const& values = tag.values;
        auto end = at.element;
        std::size_t taken = 0;
        while (end < values.size() && bytes + taken < maxBytes) {
            taken += sizeof(TagFieldValue) + textBytes(values[end].value);
            ++end;
        }
        bytes += taken + sizeof(TagUpdate) + tag.id.size() + tag.name.size();
        if (at.element == 0 && end == values.size()) {
            updates.push_back(TagHelper::tagToTagUpdate(tag));
        } else {
            updates.push_back(
                TagUpdate{tag.id, tag.name, std::nullopt,
                          std::vector<TagFieldValue>(values.begin() + static_cast<std::ptrdiff_t>(at.element),
                                                     values.begin() + static_cast<std::ptrdiff_t>(end))});
        }
        if (end == values.size()) {
            ++at.entry;
            at.element = 0;
        } else {
            at.element = end;
        }
    }
    return updates;
}

void TagTable::apply(std::vector<TagUpdate> const& batch) {
    recent.begin(batch.size(), tags.size());
    for (std::size_t position = 0; position < batch.size(); ++position) {
        auto const& update = batch[position];
        auto* entry = recent.guess(position);
        if (entry == nullptr || entry->id != update.id) {
            auto const* slot = find(update.id);
            if (slot == nullptr || slot->entry == NO_ENTRY) {
                if (taking) {
                    heldBytes += sizeof(TagUpdate) + update.id.size() + update.name.size();
                    for (auto const& element : update.values) heldBytes += elementBytes(element);
                    held.push_back(update);
                }
                continue;
            }
            entry = &tags[slot->entry];
            recent.remember(position, entry);
        }
        auto& elements = entry->values;
        for (auto const& element : update.values) {
            if (element.index >= elements.size()) continue;
            // Field by field: the stored index stays, and a text value reuses
            // the stored text's buffer instead of allocating.
            auto& stored = elements[element.index];
            globalText = globalText - textBytes(stored.value) + textBytes(element.value);
            stored.value = element.value;
            stored.timestamp = element.timestamp;
            stored.state = element.state;
        }
    }
}

std::optional<TagUpdate> TagTable::write(std::string const& id, TagValue value, std::uint64_t index,
                                         std::optional<std::uint64_t> sessionId, TimePoint now, std::size_t textRoom) {
    auto const* slot = find(id);
    if (slot == nullptr) {
        if (auto const note = refusals.admit("unknown tag")) {
            spdlog::warn("tag-cache: write refused: unknown tag {}{}", quotedForLog(id), *note);
        }
        return std::nullopt;
    }
    auto const& definition = (*definitions)[position(*slot)];
    // Every write also reaches the driver services; a driver's tag is theirs.
    if (!isInternal(definition)) return std::nullopt;
    if (TagHelper::DEFAULT_VARIABLES.contains(definition.name)) return std::nullopt;
    // Converted only where the meaning is plain ("5" for a number); a value
    // that does not convert is left as it came.
    if (!convertToTagType(value, definition.type)) {
        if (auto const note = refusals.admit("conversion")) {
            spdlog::warn("tag-cache: write refused: tag {} {}{}", quotedForLog(definition.id),
                         refusedConversionReason(value, definition.type), *note);
        }
        return std::nullopt;
    }
    if (auto const reason = TagTextBounds::fault(definition, value); !reason.empty()) {
        if (auto const note = refusals.admit("text length")) {
            spdlog::warn("tag-cache: write refused: tag {}: {}{}", quotedForLog(definition.id), reason, *note);
        }
        return std::nullopt;
    }
    if (definition.local) {
        if (!sessionId) return std::nullopt;
        if (*sessionId > std::numeric_limits<std::uint32_t>::max()) {
            if (auto const note = refusals.admit("no session")) {
                spdlog::warn("tag-cache: write refused: no session {}{}", *sessionId, *note);
            }
            return std::nullopt;
        }
        return writeLocal(definition, std::move(value), index, static_cast<std::uint32_t>(*sessionId), now);
    }
    return writeGlobal(definition, slot->entry, std::move(value), index, now, textRoom);
}

std::optional<TagUpdate> TagTable::writeLocal(TagDefinition const& definition, TagValue value, std::uint64_t index,
                                              std::uint32_t sessionId, TimePoint now) {
    // A write that comes after the session's end: quietly, since every
    // logout writes so.
    if (ended.contains(sessionId)) return std::nullopt;
    // The size check comes before the copy is made, so that a refused write
    // leaves no trace in the session either.
    auto const count = sessions.countFor(sessionId, definition);
    if (index >= count) {
        refuseIndex(refusals, definition, index, count);
        return std::nullopt;
    }
    auto element = written(index, std::move(value), now);
    if (!sessions.write(sessionId, definition, element, now)) {
        if (auto const note = refusals.admit("local budget")) {
            spdlog::warn(
                "tag-cache: write refused: tag {} element {} for session {}: the sessions' copies of local "
                "tags hold {} bytes, at most {}{}",
                quotedForLog(definition.id), index, sessionId, sessions.bytes(), sessions.budget(), *note);
        }
        return std::nullopt;
    }
    return change(definition, sessionId, std::move(element));
}

std::optional<TagUpdate> TagTable::writeGlobal(TagDefinition const& definition, std::size_t entry, TagValue value,
                                               std::uint64_t index, TimePoint now, std::size_t textRoom) {
    if (entry == NO_ENTRY) return std::nullopt;  // every global definition has an entry
    auto& elements = tags[entry].values;
    if (index >= elements.size()) {
        refuseIndex(refusals, definition, index, elements.size());
        return std::nullopt;
    }
    auto const added = textBytes(value);
    auto const freed = textBytes(elements[index].value);
    // A text within the room its order took was counted against the budget
    // already; one made longer by its conversion (a number written into a
    // text tag) asks for the rest.
    if (added > textRoom && !withinBudget(globalText, added, freed, globalTextBudget)) {
        if (auto const note = refusals.admit("global budget")) {
            spdlog::warn(
                "tag-cache: write refused: tag {} element {}: a text of {} bytes; the texts of the tags "
                "hold {} bytes, at most {}{}",
                quotedForLog(definition.id), index, added, globalText, globalTextBudget, *note);
        }
        return std::nullopt;
    }
    globalText = globalText + added - freed;
    auto element = written(index, std::move(value), now);
    elements[index] = element;
    return change(definition, std::nullopt, std::move(element));
}

std::optional<std::size_t> TagTable::singleText(std::string const& id) const {
    auto const* slot = find(id);
    if (slot == nullptr || slot->entry == NO_ENTRY) return std::nullopt;
    auto const& definition = (*definitions)[position(*slot)];
    auto const& values = tags[slot->entry].values;
    if (definition.type != TagType::String || definition.local || !isInternal(definition) || values.size() != 1) {
        return std::nullopt;
    }
    return textBytes(values.front().value);
}

std::unordered_map<std::string, std::size_t> TagTable::singleTexts() const {
    std::unordered_map<std::string, std::size_t> texts;
    for (auto const* slot : order) {
        auto const& id = tags[slot->entry].id;
        if (auto const bytes = singleText(id)) texts.emplace(id, *bytes);
    }
    return texts;
}

std::unordered_map<std::string, std::size_t> TagTable::localCopyCosts() const {
    std::unordered_map<std::string, std::size_t> costs;
    for (auto const at : locals) {
        auto const& definition = (*definitions)[at];
        // Of a repeated id the first definition counts, as a write finds it.
        auto const* slot = find(definition.id);
        if (slot == nullptr || position(*slot) != at || !isInternal(definition)) continue;
        costs.emplace(definition.id, LocalTagCopies::mostAddedByCopy(definition));
    }
    return costs;
}

bool TagTable::setFirstElement(std::string const& id, TagValue const& value, TimePoint now) {
    auto const* slot = find(id);
    if (slot == nullptr || slot->entry == NO_ENTRY) return false;
    auto& first = tags[slot->entry].values.front();
    globalText = globalText - textBytes(first.value) + textBytes(value);
    first.value = value;
    first.timestamp = now;
    first.state = TagState::OK;
    return true;
}

std::vector<Tag> TagTable::readAll(std::optional<std::uint32_t> sessionId, TimePoint now) {
    std::vector<Tag> result;
    result.reserve(order.size());
    for (auto const* slot : order) result.push_back(tags[slot->entry]);
    if (!sessionId) return result;
    // Reading makes no copy: only a write does.
    auto const* copies = sessions.copiesOf(*sessionId);
    if (copies != nullptr) {
        for (auto const& [id, copy] : *copies) result.push_back(LocalTagCopies::expand(id, copy));
    }
    for (auto const position : locals) {
        auto const& definition = (*definitions)[position];
        if (copies == nullptr || !copies->contains(definition.id)) {
            result.push_back(makeTag(definition, now));
        }
    }
    return result;
}

std::size_t TagTable::elementBytes(TagFieldValue const& element) {
    return sizeof(TagFieldValue) + textBytes(element.value);
}

bool TagTable::readElements(std::optional<std::uint32_t> sessionId, std::vector<TagElements> const& wanted,
                            ElementPosition& at, std::size_t maxBytes, std::size_t maxRanges, TimePoint now,
                            std::vector<Tag>& into) {
    auto const* copies = sessionId ? sessions.copiesOf(*sessionId) : nullptr;
    std::size_t bytes = 0;
    for (std::size_t looked = 0; at.range < wanted.size(); ++looked) {
        if (looked == maxRanges || bytes >= maxBytes) return false;
        auto const& range = wanted[at.range];
        // Where the tag's elements are, as read finds them: one lookup per
        // range, and nothing copied but the elements named.
        std::vector<TagFieldValue> const* entry = nullptr;
        LocalTagCopies::Copy const* copy = nullptr;
        TagDefinition const* local = nullptr;
        std::string const* name = nullptr;
        std::uint32_t count = 0;
        auto const* slot = find(range.id);
        if (slot != nullptr && slot->entry != NO_ENTRY) {
            auto const& tag = tags[slot->entry];
            entry = &tag.values;
            name = &tag.name;
            count = static_cast<std::uint32_t>(tag.values.size());
        } else if (copies != nullptr && copies->contains(range.id)) {
            copy = &copies->find(range.id)->second;
            name = &copy->name;
            count = copy->count;
        } else if (sessionId && slot != nullptr && (*definitions)[position(*slot)].local) {
            local = &(*definitions)[position(*slot)];
            name = &local->name;
            count = local->arraySize == 0 ? 1 : local->arraySize;
        }
        std::uint64_t const begin = std::uint64_t{range.first} + at.taken;
        std::uint64_t const end = std::min<std::uint64_t>(std::uint64_t{range.first} + range.count, count);
        if (name == nullptr || begin >= end) {
            ++at.range;
            at.taken = 0;
            continue;
        }
        bool const continues = !into.empty() && into.back().id == range.id &&
                               (at.taken > 0 || (at.range > 0 && wanted[at.range - 1].id == range.id));
        if (!continues) {
            into.push_back(Tag{range.id, *name, {}});
            bytes += sizeof(Tag) + range.id.size() + name->size();
        }
        auto& values = into.back().values;
        auto index = static_cast<std::uint32_t>(begin);
        // One element at least: a step always gets on.
        for (; index < end && (index == begin || bytes < maxBytes); ++index) {
            if (entry != nullptr) {
                values.push_back((*entry)[index]);
            } else if (copy != nullptr) {
                auto const written = copy->written.find(index);
                values.push_back(written != copy->written.end()
                                     ? written->second
                                     : TagFieldValue{index, copy->defaultValue, copy->made, TagState::OK});
            } else {
                values.push_back(TagFieldValue{index, local->defaultValue, now,
                                               isInternal(*local) ? TagState::OK : TagState::COMMUNICATION_ERROR});
            }
            values.back().index = index;
            bytes += elementBytes(values.back());
        }
        if (index < end) {
            at.taken = index - range.first;
            return false;
        }
        ++at.range;
        at.taken = 0;
    }
    return true;
}

void TagTable::closeSession(std::uint32_t sessionId, TimePoint now) {
    sessions.closeSession(sessionId);
    // Before the first definitions the writes queued meanwhile have not met
    // the table yet: every end is kept for them, within the count.
    if (listsTaken > 0) {
        while (!endedOrder.empty() && now - endedOrder.front().first > ENDED_SESSION_MEMORY) {
            ended.erase(endedOrder.front().second);
            endedOrder.pop_front();
        }
    }
    if (!ended.insert(sessionId).second) return;
    endedOrder.emplace_back(now, sessionId);
    if (endedOrder.size() > ENDED_SESSIONS_REMEMBERED) {
        ended.erase(endedOrder.front().second);
        endedOrder.pop_front();
    }
}

}  // namespace OstrelIot::TagCache
