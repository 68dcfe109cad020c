#pragma once

#include "CppEdgeData.hpp"
#include "DriverSideTypes.hpp"

#include "ostrel/driver/DriverTagDefinition.hpp"
#include "ostrel/driver/IDriverLogger.hpp"
#include "ostrel/driver/PollDriver.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace OstrelIot::DriverCp8050 {

// A tag a data point feeds: its id, and the polling driver's slot of it,
// taken once per registration so that a report finds the tag's entry in the
// change filter without a lookup by id.
struct ReportTarget {
    std::string tagId;
    PollDriver::TagSlot slot;
};

// Tag kinds of the parameter "Type".
enum class EdgeTagKind : std::uint32_t { Value = 1, Quality = 2, Timestamp = 3, SingleState = 4, DoubleState = 5 };

// One tag bound to a data point, with what it needs to show its part of it.
struct ValueInformation {
    ReportTarget target;
    EdgeTagKind kind = EdgeTagKind::Value;
    std::uint32_t bitAddress = 0;
    TagType tagType = TagType::Numeric;
    std::int32_t arraySize = 1;
};

// Reads an unsigned decimal parameter; none when missing, empty, signed,
// not all digits or out of range.
std::optional<std::uint32_t> readUnsignedParameter(DriverTagDefinition const& definition, std::string const& key);

// Turns data-point snapshots into tag updates for the tags bound to them by
// "Topic", each showing the aspect its "Type" names. Driver thread only.
class ReadHandler {
public:
    // One tag update: the tag, its value, its time stamp in milliseconds
    // since the epoch, and its state.
    using Notify = std::function<void(ReportTarget const&, TagValue, std::int64_t, TagState)>;
    // The slot of a tag id; without it the targets carry empty slots.
    using SlotOf = std::function<PollDriver::TagSlot(std::string const& tagId)>;
    // The tags of one topic in the order they are reported: value tags,
    // time stamps, qualities, double states, single states, each kind in
    // registration (tag id) order.
    using TopicBindings = std::span<ValueInformation const>;

    ReadHandler(std::shared_ptr<IDriverLogger> logger, Notify notify, SlotOf slotOf = {});

    // Rebuilds every binding from the driver's definitions. All bindings lie
    // in one list, topic after topic: first those named in `order`, in that
    // order, so that values arriving in that order read it from front to
    // back, then the others.
    void registerTagDefinitions(DriverTagDefinitionIndex const& definitions,
                                std::vector<std::string_view> const& order = {});
    // The bindings of a topic, empty when no tag is bound to it. Valid until
    // the next registration: a caller that keeps them per data point spares
    // every value the lookup by name.
    TopicBindings bindingsOf(std::string const& topic) const;
    void handleNewValue(TopicBindings topic, EdgeDataSample const& sample) const;
    // The same for a snapshot, found by its name.
    void handleNewValue(CppEdgeData const& snapshot) const;

    static TagValue convertValue(EdgeDataSample const& sample, ValueInformation const& information);
    static std::int64_t getTimestamp(EdgeDataSample const& sample);

private:
    void send(ReportTarget const& target, TagValue value, std::int64_t timestamp, TagState state = TagState::OK) const;

    std::shared_ptr<IDriverLogger> logger;
    Notify notify;
    SlotOf slotOf;
    std::vector<ValueInformation> bindings;
    // Where each topic's bindings lie in `bindings`: first and count.
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> topics;
};

}  // namespace OstrelIot::DriverCp8050
