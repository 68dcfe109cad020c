#pragma once

#include "GrpcClientOptions.hpp"
#include "TagInfo.hpp"

#include "ostrel/core/Tag.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace OstrelIot::gRPCConnector {

// What the application layer hands down: lists of tag values that become
// device-twin requests.
class IMessageLayer {
public:
    virtual ~IMessageLayer() = default;
    virtual void setTagInfo(ITagDefInfo const& tagInfo) = 0;
    virtual void start(GrpcClientOptions const& options) = 0;
    // One twin property per element.
    virtual void onTwinUpdated(std::vector<TagUpdate> const& updates) = 0;
    // One time series for all the record lists.
    virtual void onTimeSeriesUpdated(RecordLists const& records) = 0;
    virtual bool hasBufferedMessages() const = 0;
    virtual std::size_t getBufferedMessageCount() const = 0;
    // Twin requests that were dropped since the start, never to be sent.
    virtual std::uint64_t droppedTwinMessageCount() const = 0;
    // Twin requests the endpoint failed for a reason that may be their own,
    // waiting apart for another try while the others go on.
    virtual std::size_t twinRetriedApartCount() const { return 0; }
    // From the stopping thread: ends the call to the endpoint in progress
    // and every later one.
    virtual void cancelCalls() {}
};

}  // namespace OstrelIot::gRPCConnector
