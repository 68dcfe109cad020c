#pragma once

// A device-twin endpoint for the tests: a gRPC server built from the
// connector's own schema on 127.0.0.1, started by the test. It records every
// request with its payload decoded, and can be told to refuse (UNAVAILABLE),
// to hold calls past the client's deadline, to take requests only up to a
// size, to answer with more than the schema's empty answer, or to stop and
// come back on the same port.

#include "ostreliiotconnector_interface.pb.h"
#include "singlevaluemessage.pb.h"
#include "timeseriesmessage.pb.h"

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::Testing {

class DeviceTwinPeer {
public:
    enum class Answer { Ok, Unavailable, Hold };

    struct Received {
        enum class Kind { SingleValue, TimeSeries } kind = Kind::SingleValue;
        std::string twinName;
        std::string propertyName;  // single values only
        // Decoded from the request's opaque bytes; false when they did not parse.
        bool decoded = false;
        ostrel::iiot::v1::SingleValueMessage singleValue;
        ostrel::iiot::v1::TimeSeriesMessage timeSeries;
    };

    // Starts on a port the system chooses. A peer given a largest request
    // size refuses larger ones as a gRPC server does (RESOURCE_EXHAUSTED,
    // "Received message larger than max"); by default it takes any size.
    explicit DeviceTwinPeer(int maxReceiveBytes = -1);
    ~DeviceTwinPeer();
    DeviceTwinPeer(DeviceTwinPeer const&) = delete;
    DeviceTwinPeer& operator=(DeviceTwinPeer const&) = delete;

    int port() const;
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

    // Closes the port; calls in progress are ended.
    void stop();
    // Listens again on the same port; false when the port could not be had.
    bool restart();

    void answer(Answer answer);
    // Takes every request and answers it that much later (zero: at once),
    // as an endpoint slower than the client's deadline does.
    void answerLate(std::chrono::milliseconds delay);
    // Answers every twin property of that name with the status code, as an
    // endpoint does that finds the request itself wrong.
    void refuseProperty(std::string const& propertyName, grpc::StatusCode code);
    // Takes every request and answers it with that many bytes of a field
    // the schema's empty answer does not have (zero: the empty answer), as
    // an endpoint of another schema or a hostile one would.
    void answerWithBytes(std::size_t bytes);
    // Only counts the values of time series instead of keeping each request
    // (for the benchmark's long runs).
    void keepRequests(bool keep);

    std::vector<Received> received() const;
    std::size_t receivedCount() const;
    // Calls answered with an error (refused or held).
    std::size_t refusedCount() const;
    // Values of every accepted time series, counted also when not kept.
    std::uint64_t timeSeriesValues() const;
    // Bytes of the payloads of every accepted time series, counted also when
    // not kept.
    std::uint64_t timeSeriesBytes() const;
    // Bytes of the payload of the last time series accepted.
    std::uint64_t lastTimeSeriesBytes() const;
    bool waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForRefused(std::size_t count, std::chrono::milliseconds timeout) const;
    // Calls that reached the peer, answered or not yet (held, late).
    bool waitForArrived(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForTimeSeriesValues(std::uint64_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace OstrelIot::Testing
