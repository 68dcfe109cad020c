#include "ReadHandler.hpp"

#include "EdgeDataValueConverter.hpp"

#include <bitset>
#include <charconv>

namespace OstrelIot::DriverCp8050 {

namespace {

constexpr std::uint32_t VALUE_BITS = 32;
constexpr std::uint32_t QUALITY_BITS = 6;
constexpr double SINGLE_OFF = 1;
constexpr double SINGLE_ON = 2;
constexpr double STATE_BAD_QUALITY = 4;

}  // namespace

std::optional<std::uint32_t> readUnsignedParameter(DriverTagDefinition const& definition, std::string const& key) {
    auto const found = definition.parameters.find(key);
    if (found == definition.parameters.end()) return std::nullopt;
    auto const& text = found->second;
    std::uint32_t number = 0;
    auto const* end = text.data() + text.size();
    auto const [stop, error] = std::from_chars(text.data(), end, number);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return number;
}

ReadHandler::ReadHandler(std::shared_ptr<IDriverLogger> logger, Notify notify)
    : logger(std::move(logger)), notify(std::move(notify)) {}

void ReadHandler::registerTagDefinitions(std::map<std::string, DriverTagDefinition> const& definitions) {
    bindings.clear();
    for (auto const& [id, definition] : definitions) {
        auto const topic = definition.parameters.find("Topic");
        auto const kind = readUnsignedParameter(definition, "Type");
        std::optional<std::uint32_t> bit = 0;
        if (definition.type == TagType::Boolean) bit = readUnsignedParameter(definition, "Bit Adresse");
        if (topic == definition.parameters.end() || !kind || !bit) {
            logger->error("Error registering tag definition " + id);
            continue;
        }
        ValueInformation information{id, *bit, definition.type, definition.arraySize};
        switch (static_cast<EdgeTagKind>(*kind)) {
        case EdgeTagKind::Value: bindings[topic->second].values.push_back(std::move(information)); break;
        case EdgeTagKind::Quality: bindings[topic->second].qualities.push_back(std::move(information)); break;
        case EdgeTagKind::Timestamp: bindings[topic->second].timestamps.push_back(id); break;
        case EdgeTagKind::SingleState: bindings[topic->second].singleStates.push_back(id); break;
        case EdgeTagKind::DoubleState: bindings[topic->second].doubleStates.push_back(id); break;
        default: break;  // other kinds bind nothing
        }
    }
}

std::int64_t ReadHandler::getTimestamp(CppEdgeData const& snapshot) { return snapshot.timestamp / 1'000'000; }

TagValue ReadHandler::convertValue(CppEdgeData const& snapshot, ValueInformation const& information) {
    if (information.tagType == TagType::Numeric) {
        auto const convert = EdgeDataValueConverter::fromEdgeDataValueConverter<double>(snapshot.type);
        return convert ? TagValue(convert(snapshot.value)) : TagValue();
    }
    if (information.tagType != TagType::Boolean) return TagValue();
    auto const convert = EdgeDataValueConverter::fromEdgeDataValueConverter<std::bitset<32u>>(snapshot.type);
    if (!convert) return TagValue();
    auto const bits = convert(snapshot.value);
    auto const bitAt = [&](std::uint64_t position) { return position < VALUE_BITS && bits[position]; };
    if (information.arraySize == 1) return TagValue(bitAt(information.bitAddress));
    std::vector<bool> elements(static_cast<std::size_t>(std::max(information.arraySize, 0)));
    for (std::size_t i = 0; i < elements.size(); ++i) elements[i] = bitAt(information.bitAddress + std::uint64_t{i});
    return TagValue(std::move(elements));
}

void ReadHandler::send(std::string const& tagId, TagValue value, std::int64_t timestamp, TagState state) const {
    TagUpdatedMessage message;
    message.tagId = tagId;
    message.value = std::move(value);
    message.state = state;
    message.timestamp = timestamp;
    notify(std::move(message));
}

void ReadHandler::handleNewValue(CppEdgeData const& snapshot) {
    auto const found = bindings.find(snapshot.name);
    if (found == bindings.end()) return;
    auto const& topic = found->second;
    auto const timestamp = getTimestamp(snapshot);
    // A data point without a known type has no value to show: its value
    // tags say so instead of showing an empty value as good.
    bool const typed = EdgeDataValueConverter::fromEdgeDataValueConverter<double>(snapshot.type) != nullptr;

    for (auto const& information : topic.values) {
        if (typed || information.tagType == TagType::String) {
            send(information.tagId, convertValue(snapshot, information), timestamp);
        } else {
            send(information.tagId, TagValue(), timestamp, TagState::VALUE_IS_NOT_A_NUMBER);
        }
    }
    for (auto const& tagId : topic.timestamps) {
        send(tagId, TagValue(static_cast<double>(static_cast<std::uint64_t>(timestamp))), timestamp);
    }
    for (auto const& information : topic.qualities) {
        if (information.arraySize == 1) {
            send(information.tagId, TagValue((snapshot.quality & 1u) != 0), timestamp);
            continue;
        }
        std::vector<bool> elements(static_cast<std::size_t>(std::max(information.arraySize, 0)));
        for (std::size_t i = 0; i < elements.size() && i < QUALITY_BITS; ++i) {
            elements[i] = (snapshot.quality >> i) & 1u;
        }
        send(information.tagId, TagValue(std::move(elements)), timestamp);
    }
    auto const low = snapshot.value.uint32;
    for (auto const& tagId : topic.doubleStates) {
        send(tagId, TagValue(snapshot.quality != 0 ? STATE_BAD_QUALITY : static_cast<double>(low)), timestamp);
    }
    for (auto const& tagId : topic.singleStates) {
        double const state = snapshot.quality != 0 ? STATE_BAD_QUALITY : low != 0 ? SINGLE_ON : SINGLE_OFF;
        send(tagId, TagValue(state), timestamp);
    }
}

}  // namespace OstrelIot::DriverCp8050
