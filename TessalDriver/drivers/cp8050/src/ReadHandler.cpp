/*
 * Turns each sample of a data point into one update for every tag bound to its topic.
 * registerTagDefinitions sorts the bindings into one flat list, and topics keeps where each name's
 * stretch begins and how long it is. A sample finds its stretch through bindingsOf, or comes with
 * a span fetched earlier; handleNewValue then walks it, builds what each tag's kind shows and
 * hands it to notify. For an unbound topic the stretch is empty and nothing is reported.
 */
#include "ReadHandler.hpp"

#include "EdgeDataValueConverter.hpp"

#include "ostrel/core/NumberText.hpp"

#include <algorithm>
#include <bitset>
#include <utility>

namespace OstrelIot::DriverCp8050 {

namespace {

constexpr std::uint32_t VALUE_BITS = 32;
constexpr std::uint32_t QUALITY_BITS = 6;
constexpr double SINGLE_OFF = 1;
constexpr double SINGLE_ON = 2;
constexpr double STATE_BAD_QUALITY = 4;
// One above the highest rank, so it also serves as the stride between topics in the sort key. A
// new kind needs a rank below it, or one topic's last tags would mix with the next topic's first.
constexpr std::uint64_t UNBOUND = 5;

// Where the tags of a kind come among a data point's reports; UNBOUND for
// kinds that bind nothing.
std::uint64_t reportRank(EdgeTagKind kind) {
    switch (kind) {
        case EdgeTagKind::Value: return 0;
        case EdgeTagKind::Timestamp: return 1;
        case EdgeTagKind::Quality: return 2;
        case EdgeTagKind::DoubleState: return 3;
        case EdgeTagKind::SingleState: return 4;
    }
    return UNBOUND;
}

}  // namespace

std::optional<std::uint32_t> readUnsignedParameter(DriverTagDefinition const& definition, std::string const& key) {
    auto const found = definition.parameters.find(key);
    if (found == definition.parameters.end()) return std::nullopt;
    if (found->second.starts_with('-')) return std::nullopt;  // "-0" too
    auto const number = parseWholeDecimal(found->second);
    if (!number || !std::in_range<std::uint32_t>(*number)) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

ReadHandler::ReadHandler(std::shared_ptr<IDriverLogger> logger, Notify notify, SlotOf slotOf)
    : logger(std::move(logger)), notify(std::move(notify)), slotOf(std::move(slotOf)) {}

void ReadHandler::registerTagDefinitions(DriverTagDefinitionIndex const& definitions,
                                         std::vector<std::string_view> const& order) {
    bindings.clear();
    topics.clear();
    // The view points into the definitions' own strings, so it holds only during this call; topics
    // gets a copy.
    struct Bound {
        std::string_view topic;
        ValueInformation information;
        std::uint64_t place = 0;  // the topic's rank, then the kind's
    };
    std::vector<Bound> bound;
    for (auto const& [id, definition] : definitions) {
        auto const topic = definition.parameters.find("Topic");
        auto const kind = readUnsignedParameter(definition, "Type");
        // Starts at 0 so that only a Boolean tag can fail for want of a bit address. A Boolean
        // needs one whatever its kind.
        std::optional<std::uint32_t> bit = 0;
        if (definition.type == TagType::Boolean) bit = readUnsignedParameter(definition, "Bit Adresse");
        if (topic == definition.parameters.end() || !kind || !bit) {
            logger->error("Error registering tag definition " + id);
            continue;
        }
        // The cast also takes numbers the enum does not name, such as 9; reportRank has no case
        // for them and the tag is skipped without an error line.
        auto const tagKind = static_cast<EdgeTagKind>(*kind);
        if (reportRank(tagKind) == UNBOUND) continue;  // other kinds bind nothing
        ReportTarget target{id, slotOf ? slotOf(id) : PollDriver::TagSlot()};
        bound.push_back({topic->second, {std::move(target), tagKind, *bit, definition.type, definition.arraySize}});
    }
    std::unordered_map<std::string_view, std::uint64_t> topicRanks;
    topicRanks.reserve(order.size() + bound.size());
    // A repeated name keeps its first rank, and the size before the insertion is the next free
    // one. Topics outside the order follow as they are first met.
    for (auto const topic : order) topicRanks.try_emplace(topic, topicRanks.size());
    for (auto const& entry : bound) topicRanks.try_emplace(entry.topic, topicRanks.size());
    // For the topic of rank 2, quality tags get 2 * 5 + 2 = 12, and the next topic starts at 15.
    for (auto& entry : bound) entry.place = topicRanks[entry.topic] * UNBOUND + reportRank(entry.information.kind);
    // Stable: within a kind, tags keep their registration order.
    std::stable_sort(bound.begin(), bound.end(), [](Bound const& a, Bound const& b) { return a.place < b.place; });

    bindings.reserve(bound.size());
    for (auto& entry : bound) {
        // The sort has put a topic's tags side by side, so the first fixes the start and each one
        // raises the count: three tags from index 4 give {4, 3}.
        auto const [topic, added] =
            topics.try_emplace(std::string(entry.topic), static_cast<std::uint32_t>(bindings.size()), 0u);
        ++topic->second.second;
        bindings.push_back(std::move(entry.information));
    }
}

// Nanoseconds to milliseconds, the remainder dropped: 5'999'999 gives 5.
std::int64_t ReadHandler::getTimestamp(EdgeDataSample const& snapshot) { return snapshot.timestamp / 1'000'000; }

TagValue ReadHandler::convertValue(EdgeDataSample const& snapshot, ValueInformation const& information) {
    if (information.tagType == TagType::Numeric) {
        auto const convert = EdgeDataValueConverter::fromEdgeDataValueConverter<double>(snapshot.type);
        return convert ? TagValue(convert(snapshot.value)) : TagValue();
    }
    if (information.tagType != TagType::Boolean) return TagValue();
    auto const convert = EdgeDataValueConverter::fromEdgeDataValueConverter<std::bitset<32u>>(snapshot.type);
    if (!convert) return TagValue();
    auto const bits = convert(snapshot.value);
    // The bitset's operator[] checks no range, so positions from 32 on are answered with false
    // here. They are 64 bits wide so that a large bit address plus an index cannot wrap back into
    // range.
    auto const bitAt = [&](std::uint64_t position) { return position < VALUE_BITS && bits[position]; };
    if (information.arraySize == 1) return TagValue(bitAt(information.bitAddress));
    // Bit address 30 and array size 4 turn 0xC0000000 into true, true, false, false. A negative
    // size gives an empty array.
    std::vector<bool> elements(static_cast<std::size_t>(std::max(information.arraySize, 0)));
    for (std::size_t i = 0; i < elements.size(); ++i) elements[i] = bitAt(information.bitAddress + std::uint64_t{i});
    return TagValue(std::move(elements));
}

void ReadHandler::send(ReportTarget const& target, TagValue value, std::int64_t timestamp, TagState state) const {
    notify(target, std::move(value), timestamp, state);
}

ReadHandler::TopicBindings ReadHandler::bindingsOf(std::string const& topic) const {
    auto const found = topics.find(topic);
    if (found == topics.end()) return {};
    return TopicBindings(bindings).subspan(found->second.first, found->second.second);
}

void ReadHandler::handleNewValue(CppEdgeData const& snapshot) const {
    handleNewValue(bindingsOf(snapshot.name), snapshot);
}

void ReadHandler::handleNewValue(TopicBindings topic, EdgeDataSample const& snapshot) const {
    if (topic.empty()) return;
    auto const timestamp = getTimestamp(snapshot);
    // A data point without a known type has no value to show: its value
    // tags say so instead of showing an empty value as good.
    bool const typed = EdgeDataValueConverter::fromEdgeDataValueConverter<double>(snapshot.type) != nullptr;
    auto const low = snapshot.value.uint32;

    for (auto const& information : topic) {
        auto const& target = information.target;
        switch (information.kind) {
            case EdgeTagKind::Value:
                // A String tag gets the empty value of convertValue with state OK, whatever the
                // data type; for other tags an unknown type is reported through the state.
                if (typed || information.tagType == TagType::String) {
                    send(target, convertValue(snapshot, information), timestamp);
                } else {
                    send(target, TagValue(), timestamp, TagState::VALUE_IS_NOT_A_NUMBER);
                }
                break;
            case EdgeTagKind::Timestamp:
                send(target, TagValue(static_cast<double>(static_cast<std::uint64_t>(timestamp))), timestamp);
                break;
            case EdgeTagKind::Quality: {
                if (information.arraySize == 1) {
                    send(target, TagValue((snapshot.quality & 1u) != 0), timestamp);
                    break;
                }
                // Elements past the six quality bits stay false. Quality 5 with array size 3 gives
                // true, false, true.
                std::vector<bool> elements(static_cast<std::size_t>(std::max(information.arraySize, 0)));
                for (std::size_t i = 0; i < elements.size() && i < QUALITY_BITS; ++i) {
                    elements[i] = (snapshot.quality >> i) & 1u;
                }
                send(target, TagValue(std::move(elements)), timestamp);
                break;
            }
            case EdgeTagKind::DoubleState:
                send(target, TagValue(snapshot.quality != 0 ? STATE_BAD_QUALITY : static_cast<double>(low)), timestamp);
                break;
            case EdgeTagKind::SingleState: {
                // Quality is asked first, so a nonzero one shows 4 even when the value is 0.
                // Otherwise 0 gives 1 and any other value 2.
                double const state = snapshot.quality != 0 ? STATE_BAD_QUALITY : low != 0 ? SINGLE_ON : SINGLE_OFF;
                send(target, TagValue(state), timestamp);
                break;
            }
        }
    }
}

}  // namespace OstrelIot::DriverCp8050
