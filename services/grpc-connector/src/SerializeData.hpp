#pragma once

#include "TagInfo.hpp"

#include "ostrel/core/Tag.hpp"

#include "singlevaluemessage.pb.h"
#include "timeseriesmessage.pb.h"
#include "timestampedvalue.pb.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::gRPCConnector {

// Tag element values as device-twin messages: value, quality and time.
class SerializeData {
public:
    // Property name to the elements that carry it, in the order met. The
    // elements stay where the records hold them.
    using TimeSeriesData = std::map<std::string, std::vector<TagFieldValue const*>>;

    explicit SerializeData(IFormatTagInfo const& tagInfo) : tagInfo(tagInfo) {}

    static std::uint64_t toMicroseconds(TagFieldValue const& element);
    static ostrel::iiot::v1::Quality tagQualityToQuality(TagState state);
    static ostrel::iiot::v1::TimestampedValue tagFieldValueToTimestampedValueBase(TagFieldValue const& element);
    static ostrel::iiot::v1::TimestampedValue tagFieldValueToTimestampedValue(TagFieldValue const& element);
    static ostrel::iiot::v1::SingleValueMessage timestampedValueToSingleValueMessage(
        ostrel::iiot::v1::TimestampedValue value);
    static ostrel::iiot::v1::SingleValueMessage serializeSingleValue(TagFieldValue const& element);

    TimeSeriesData getTimeSeriesData(std::vector<std::vector<TagUpdate>> const& records) const;
    // Nothing when the records hold no element at all: there is no time to
    // take as the base of the series.
    std::optional<ostrel::iiot::v1::TimeSeriesMessage> serializeTimeSeries(
        std::vector<std::vector<TagUpdate>> const& records) const;

private:
    static void setValue(ostrel::iiot::v1::TimestampedValue& target, TagFieldValue const& element);

    IFormatTagInfo const& tagInfo;
};

}  // namespace OstrelIot::gRPCConnector
