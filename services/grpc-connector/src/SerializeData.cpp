/*
 * Turns tag values into the protobuf payloads of two kinds of request: one value of one property,
 * or many values grouped by property name. Both paths share the same conversion of value, quality
 * and time, and differ in how they carry the time. Neither builds the whole request here: each
 * returns a RequestPlan with a callback that hands over the payload's fields by number. The
 * callbacks refer to the caller's tag values rather than copying them, so those values must stay
 * alive and unchanged for as long as a plan may run its callback.
 */
#include "SerializeData.hpp"

#include <string>
#include <variant>

namespace OstrelIot::gRPCConnector {

namespace v1 = ostrel::iiot::v1;

// The factor gives microseconds only while the timestamp's clock ticks in milliseconds: a count of
// 5 becomes 5000.
std::uint64_t SerializeData::toMicroseconds(TagFieldValue const& element) {
    return static_cast<std::uint64_t>(element.timestamp.time_since_epoch().count()) * 1000;
}

v1::Quality SerializeData::tagQualityToQuality(TagState state) {
    // Matched by number, so a state without a case of its own ends as BAD, including one added
    // later.
    switch (static_cast<std::int32_t>(state)) {
        case 1: return v1::GOOD;
        case 0:
        case -1:
        case -11:
        case 2:  // below the numeric range
        case 3:  // above the numeric range
            return v1::UNCERTAIN;
        case -15: return v1::UNKNOWN;
        default: return v1::BAD;
    }
}

void SerializeData::setValue(v1::TimestampedValue& target, TagFieldValue const& element) {
    // The value field is present even for an element without value, so a
    // receiver can tell "no value" from a message that lost its field.
    auto& value = *target.mutable_value();
    if (!element.value.hasValue) return;
    std::visit(
        [&value](auto const& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string>) {
                value.set_string_value(held);
            } else if constexpr (std::is_same_v<Held, double>) {
                value.set_double_value(held);
            } else {
                // Takes whatever is neither string nor double, so a new variant alternative that
                // converts to bool, such as an integer, would compile and be sent as true or
                // false.
                value.set_bool_value(held);
            }
        },
        element.value.value);
}

v1::TimestampedValue SerializeData::tagFieldValueToTimestampedValueBase(TagFieldValue const& element) {
    v1::TimestampedValue result;
    setValue(result, element);
    result.set_quality(tagQualityToQuality(element.state));
    return result;
}

v1::TimestampedValue SerializeData::tagFieldValueToTimestampedValue(TagFieldValue const& element) {
    auto result = tagFieldValueToTimestampedValueBase(element);
    // The single value has no base time to fall back on, so it always carries its own.
    result.mutable_timestamp()->set_microseconds(toMicroseconds(element));
    return result;
}

v1::SingleValueMessage SerializeData::timestampedValueToSingleValueMessage(v1::TimestampedValue value) {
    v1::SingleValueMessage message;
    *message.mutable_value() = std::move(value);
    return message;
}

v1::SingleValueMessage SerializeData::serializeSingleValue(TagFieldValue const& element) {
    return timestampedValueToSingleValueMessage(tagFieldValueToTimestampedValue(element));
}

RequestPlan SerializeData::singleValueRequest(std::string const& twinName, std::string const& propertyName,
                                              TagFieldValue const& element) {
    // SendSingleValueMessageRequest {twinName, propertyName, propertyMessage}
    // with SingleValueMessage {value = 1} as the payload.
    return RequestPlan(
        SerializedRequest::Kind::SingleValue, {twinName, propertyName},
        [&element](RequestPlan::FieldVisitor const& visit) { visit(1, tagFieldValueToTimestampedValue(element)); });
}

SerializeData::TimeSeriesData SerializeData::getTimeSeriesData(RecordLists const& records) const {
    TimeSeriesData grouping;
    for (auto const& record : records) {
        for (auto const& update : record) {
            for (auto const& element : update.values) {
                // Updates whose formatted names match merge into one list, in input order,
                // duplicates included. A name enters the map only together with an element, so no
                // list is ever empty.
                grouping[tagInfo.formatTagName(update.name, element, update.id)].push_back(&element);
            }
        }
    }
    return grouping;
}

v1::TimeSeriesProperty SerializeData::timeSeriesProperty(std::string const& name,
                                                         std::vector<TagFieldValue const*> const& elements,
                                                         std::uint64_t base) {
    v1::TimeSeriesProperty property;
    property.set_name(name);
    property.mutable_values()->Reserve(static_cast<int>(elements.size()));
    for (auto const* element : elements) {
        auto& value = *property.add_values();
        setValue(value, *element);
        value.set_quality(tagQualityToQuality(element->state));
        // A value at the base time goes without a timestamp. Others carry their full time, not the
        // difference: with base 5000, a value at 7000 is sent as 7000.
        if (auto const time = toMicroseconds(*element); time != base) {
            value.mutable_timestamp()->set_microseconds(time);
        }
    }
    return property;
}

std::optional<RequestPlan> SerializeData::timeSeriesRequest(std::string const& twinName,
                                                            RecordLists const& records) const {
    auto grouping = getTimeSeriesData(records);
    // Must come before the base is taken, which reads the first element of the first group.
    if (grouping.empty()) return std::nullopt;
    // The base is the time of the alphabetically first property, not the
    // earliest time: receivers rely on that choice.
    auto const base = toMicroseconds(*grouping.begin()->second.front());
    // SendTimeSeriesMessageRequest {twinName, timeSeriesMessage} with
    // TimeSeriesMessage {base_timestamp = 1, properties = 2} as the payload,
    // a property at a time: the one being written is the only copy of
    // values held beside the request.
    return RequestPlan(SerializedRequest::Kind::TimeSeries, {twinName},
                       [grouping = std::move(grouping), base](RequestPlan::FieldVisitor const& visit) {
                           // The base may be later than other values: if property "a" starts at
                           // 7000 and "b" at 5000, the base is 7000 and "b" carries 5000.
                           v1::Timestamp baseTimestamp;
                           baseTimestamp.set_microseconds(base);
                           visit(1, baseTimestamp);
                           for (auto const& [name, elements] : grouping) {
                               // Field 2 is repeated, so visiting it once per property appends an
                               // entry each time.
                               visit(2, timeSeriesProperty(name, elements, base));
                           }
                       });
}

}  // namespace OstrelIot::gRPCConnector
