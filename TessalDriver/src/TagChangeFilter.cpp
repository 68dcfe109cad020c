#include "ostrel/driver/TagChangeFilter.hpp"

#include <algorithm>

TagChangeFilter::LastSeen& TagChangeFilter::Entry::at(std::int32_t index) {
    if (index == 0) return element0;
    if (!more) more = std::make_unique<MoreElements>();
    if (index < 0 || index >= LISTED) return more->others[index];
    auto const position = static_cast<std::size_t>(index) - 1;
    if (position >= more->listed.size()) more->listed.resize(position + 1);
    return more->listed[position];
}

void TagChangeFilter::Entry::forgetElements() {
    if (!more) return;
    more->listed.clear();
    more->others.clear();
}

bool TagChangeFilter::isWholeTag(TagValue const& value, TagState state) {
    return value.isArray || static_cast<std::int32_t>(state) < 0;
}

// A tag still defined keeps its entry, and with it what it last reported:
// an unchanged value is not published again because the list changed.
void TagChangeFilter::setPositions(std::vector<DriverTagDefinition> const& definitions) {
    for (auto& [id, node] : entries) node->entry.position = TagUpdatedMessage::NO_POSITION;
    // Made here, one after the other, so that the entries of the tags a poll
    // reports lie close together.
    entries.reserve(definitions.size());
    for (std::size_t position = 0; position < definitions.size(); ++position) {
        node(definitions[position].id)->entry.position = static_cast<std::uint32_t>(position);
    }
    std::erase_if(entries,
                  [](auto const& entry) { return entry.second->entry.position == TagUpdatedMessage::NO_POSITION; });
}

std::shared_ptr<TagChangeFilter::Node> const& TagChangeFilter::node(std::string const& tagId) {
    auto found = entries.find(tagId);
    if (found == entries.end()) {
        auto made = std::make_shared<Node>(tagId);
        std::string_view const key = made->tagId;
        found = entries.emplace(key, std::move(made)).first;
    }
    return found->second;
}

TagChangeFilter::Slot TagChangeFilter::slot(std::string const& tagId) { return Slot(node(tagId)); }

bool TagChangeFilter::passes(TagUpdatedMessage& message) {
    auto& entry = node(message.tagId)->entry;
    if (!passesFilter(entry, message.index, message.value, message.state)) return false;
    message.position = entry.position;
    return true;
}

std::optional<TagUpdatedMessage> TagChangeFilter::passes(Slot const& slot, TagValue value, TagState state,
                                                         std::optional<std::int64_t> timestamp) {
    auto& [tagId, entry] = *slot.node;
    if (!passesFilter(entry, 0, value, state)) return std::nullopt;
    return TagUpdatedMessage{tagId, std::move(value), 0, state, timestamp, false, entry.position};
}

// The answer to a refused or failed write: what the filter last let through
// for the element, so that the writer sees the element's value come back.
// The bridge's filter holds that already, so the two filters keep agreeing
// and the next poll of an unchanged device changes nothing. An element never
// reported is answered with an error, and its first report then passes both.
TagUpdatedMessage TagChangeFilter::current(std::string const& tagId, std::int32_t index) {
    auto& entry = node(tagId)->entry;
    LastSeen const* last = &entry.at(index);
    // An array tag read as a whole has nothing under its other elements: the
    // whole tag's report is what they show.
    if (!last->hasState && index != 0 && entry.element0.hasState &&
        isWholeTag(entry.element0.value, entry.element0.state)) {
        last = &entry.element0;
    }
    auto const state = last->hasState ? last->state : TagState::COMMUNICATION_ERROR;
    return TagUpdatedMessage{tagId, last->value, index, state, std::nullopt, true, entry.position};
}

bool TagChangeFilter::lastReportedOk(Slot const& slot) const {
    auto const& element0 = slot.node->entry.element0;
    return element0.hasState && element0.state == TagState::OK;
}

bool TagChangeFilter::lastReportedBad(std::string const& tagId) const {
    auto const tag = entries.find(tagId);
    if (tag == entries.end()) return false;
    auto const& element = tag->second->entry.element0;
    return element.hasState && element.state != TagState::OK;
}

bool TagChangeFilter::passesFilter(Entry& entry, std::int32_t index, TagValue const& value, TagState state) {
    bool const wholeTag = isWholeTag(value, state);
    auto& last = wholeTag ? entry.element0 : entry.at(index);
    bool const stateChanged = checkStateChanged(last, state);
    bool const valueChanged = checkValueChanged(last, value);
    if (!stateChanged && !valueChanged) return false;
    if (wholeTag) entry.forgetElements();
    return true;
}

bool TagChangeFilter::checkStateChanged(LastSeen& last, TagState state) {
    if (!last.hasState) {
        last.hasState = true;
        last.state = TagState::DRIVER_BUSY;
    }
    if (last.state == state) return false;
    last.state = state;
    return true;
}

namespace {

// 0.0 equals -0.0, and a NaN equals a NaN: a device that reports NaN on
// every poll has not changed, and its NaN is published once, not per poll.
bool sameNumber(double a, double b) { return a == b || (a != a && b != b); }

bool sameNumbers(std::vector<double> const& a, std::vector<double> const& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameNumber);
}

}  // namespace

bool TagChangeFilter::checkValueChanged(LastSeen& last, TagValue const& value) {
    auto const& cached = last.value;
    bool equal = false;
    if (cached.isBool && value.isBool) {
        equal = cached.getBool() == value.getBool();
    } else if (cached.isNumber && value.isNumber) {
        equal = sameNumber(cached.getNumber(), value.getNumber());
    } else if (cached.isString && value.isString) {
        equal = cached.getString() == value.getString();
    } else if (cached.isBoolArray && value.isBoolArray) {
        equal = cached.getBoolArray() == value.getBoolArray();
    } else if (cached.isNumberArray && value.isNumberArray) {
        equal = sameNumbers(cached.getNumberArray(), value.getNumberArray());
    } else {
        equal = !cached.hasKind() && !value.hasKind();
    }
    if (equal) return false;
    last.value = value;
    return true;
}
