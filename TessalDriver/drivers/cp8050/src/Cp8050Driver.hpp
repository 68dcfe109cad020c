#pragma once

#include "CppEdgeData.hpp"
#include "EdgeData.hpp"
#include "ReadHandler.hpp"

#include "ostrel/driver/ConnectionThread.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "ostrel/driver/ValueHandOver.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::DriverCp8050 {

// The controller's edge-data points as tags: values pushed by the server
// reach the tags within milliseconds, and every poll offers the latest known values
// again (the polling base forwards only changes). Value tags of Output
// points are written back.
//
// The records kept here belong to the process's one edge-data link and are
// valid only while it is linked: stopAsync drops them all.
//
// Whatever waits for the server (the connect with its discover pages, a
// write, the disconnect with its pause) runs on the link's own thread, one
// call after another, and its outcome comes back to the driver thread: a
// server that takes its time holds the link, never the driver thread that
// shows the pushed values and answers the writes meanwhile.
class Cp8050Driver : public PollDriver {
public:
    // The service setting that names the server's socket; the controller's
    // own socket when missing or empty.
    static constexpr char const* SOCKET_PATH_PARAMETER = "SocketPath";
    // Value events waiting for the driver thread hold at most about this
    // many bytes (some 6,500 events): past it only the newest event of each
    // point is kept, so a server that streams while the driver thread is
    // held costs at most one event per point.
    static constexpr std::size_t HAND_OVER_BYTES = 256 * 1024;

    explicit Cp8050Driver(std::shared_ptr<IDriverLogger> logger);
    ~Cp8050Driver() override;

    // Lets the link connect again after the interrupt of the last stop.
    void start() override;
    // Also ends the link's thread when no start got as far as a link.
    void stop() override;

    std::string name() override { return "driver-cp8050"; }
    std::string version() override { return "1.0.0"; }

    // Only a value tag ("Type" 1) of IOType Output writes its data point:
    // the quality, timestamp and state tags, and any other direction, are
    // read-only. A Boolean tag's bit past the point's 32 is refused too.
    // Numbers are held to the point's range when written, never refused.
    std::optional<std::string> refusedWrite(DriverTagDefinition const& definition, TagValue const& value,
                                            std::int32_t index) const override;

protected:
    bool startAsync() override;
    void stopAsync() override;
    void readAsync() override;
    bool writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) override;
    void onTagDefinitionsRegistered() override;
    // A request on the link's thread waits for the server (a write, the
    // discover of a start); the stop ends the link so that it does not wait
    // out the link's time-out.
    void interruptDriverThread() override;

private:
    // What a connect found, copied on the link's thread.
    struct LinkPoints {
        std::vector<std::uint32_t> readable;
        std::vector<std::uint32_t> writeable;
    };

    // What a write sends: a whole value, or one bit of the value the point
    // holds when the write goes out.
    struct PointWrite {
        T_EDGE_DATA_VALUE value{};
        std::optional<std::uint32_t> bit;
        bool flag = false;
    };

    // The bit of a Boolean write ("Bit Adresse" plus the element index).
    std::uint32_t convertBoolValue(DriverTagDefinition const& definition, std::int32_t index) const;
    // The write to send; none when it cannot be written to the point.
    std::optional<PointWrite> writeValue(T_EDGE_DATA const& record, DriverTagDefinition const& definition,
                                         TagValue const& value, std::int32_t index) const;
    // On the driver thread: the link a connect made becomes the driver's.
    void linkEstablished(LinkPoints const& points);
    // The link's thread, made at the first start and ended by the stop.
    ConnectionThread& link();
    // On the stopping thread, once the driver thread has ended: the link's
    // thread ends after the disconnect, and what its receive thread
    // collected is shown.
    void endLink();

    // Value events, by the position of their point in readablePoints.
    using PointEvents = ValueHandOver<std::uint32_t, EdgeDataSample>;
    using PointEvent = PointEvents::Entry;

    // On the receive thread, at the end of a burst: the events collected go
    // to the driver thread in one job, or wait for the next burst when the
    // last hand-over was only just now. Returns the longest they may wait
    // (see EdgeDataBurstCallback).
    int handOverEvents();
    // On the driver thread: every value event that arrived since the last
    // hand-over, oldest first.
    void handleEvents();
    // Finds the bindings of every readable point anew, after the points or
    // the bindings changed.
    void bindPoints();

    ReadHandler readHandler;
    // Value events on their way from the receive thread to the driver
    // thread. The receive thread collects a burst's events without a lock
    // and hands them over at its end; one job carries all that arrive until
    // it runs, so a burst costs one lock and at most one wake-up of the
    // driver thread, not one of each per event. The three lists trade
    // places, so that none allocates once they have grown.
    std::vector<PointEvent> receivedEvents;              // receive thread only, while linked
    std::chrono::steady_clock::time_point lastHandOver;  // receive thread only
    PointEvents arrivedEvents{HAND_OVER_BYTES};
    std::vector<PointEvent> handledEvents;  // driver thread only
    bool linked = false;
    // The number of the newest connect asked for: an outcome of an older one
    // (asked before a stop) is dropped.
    std::uint64_t connectNumber = 0;
    std::unique_ptr<ConnectionThread> linkThread;
    std::vector<T_EDGE_DATA*> readablePoints;
    std::vector<std::uint32_t> readableHandles;
    // The names of the readable points of the last link, kept past its end:
    // the events its receive thread collected until the disconnect reach
    // the driver thread afterwards, by the positions of these points.
    std::vector<std::string> pointNames;
    // The bindings of each of those points, so that an event or a poll finds
    // its tags by the point's position, not by its name.
    std::vector<ReadHandler::TopicBindings> pointBindings;
    std::vector<T_EDGE_DATA*> writeablePoints;
    std::map<std::string, T_EDGE_DATA*> writeTargets;
};

}  // namespace OstrelIot::DriverCp8050
