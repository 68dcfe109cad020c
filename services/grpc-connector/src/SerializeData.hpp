#pragma once

#include "SerializedRequest.hpp"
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

    // The request of one twin property: the element as a SingleValueMessage.
    // The plan reads the element when it is made: it must not outlive it.
    static RequestPlan singleValueRequest(std::string const& twinName, std::string const& propertyName,
                                          TagFieldValue const& element);

    TimeSeriesData getTimeSeriesData(RecordLists const& records) const;
    // One TimeSeriesMessage of all the records, as the request that carries
    // it, made one property at a time. Nothing when the records hold no
    // element at all: there is no time to take as the base of the series.
    // The plan reads the records' elements when it is made: it must not
    // outlive them.
    std::optional<RequestPlan> timeSeriesRequest(std::string const& twinName, RecordLists const& records) const;
    // One property of a series: the values of its elements, each with its
    // own time only where that differs from the series' base time.
    static ostrel::iiot::v1::TimeSeriesProperty timeSeriesProperty(std::string const& name,
                                                                   std::vector<TagFieldValue const*> const& elements,
                                                                   std::uint64_t base);

private:
    static void setValue(ostrel::iiot::v1::TimestampedValue& target, TagFieldValue const& element);

    IFormatTagInfo const& tagInfo;
};

}  // namespace OstrelIot::gRPCConnector
