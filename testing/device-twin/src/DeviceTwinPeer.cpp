/*
 * Runs an in-process gRPC server whose handlers decide, under one mutex, whether a call is held,
 * delayed, refused or accepted, and count the outcome. Each call first goes through admit, then a
 * take method updates the counters, and only an accepted call gets its answer padded once the
 * mutex is free again. The test's thread changes the behaviour through setters and waits on the
 * same condition variable that the handlers signal. Stopping and restarting replace only the
 * server, so settings, counters and kept requests carry over.
 */
#include "ostrel/testing/DeviceTwinPeer.hpp"

#include "ostrel/testing/PortHold.hpp"
#include "ostreliiotconnector_interface.grpc.pb.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace OstrelIot::Testing {

namespace v1 = ostrel::iiot::v1;

// Is itself the gRPC service, so a server built by listen calls straight into it and must be shut
// down before it is destroyed. One condition variable serves waiters with different conditions
// (held calls, late calls, the waitFor methods), which is why changes are announced with
// notify_all.
struct DeviceTwinPeer::State final : v1::DeviceTwin::Service {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Answer mode = Answer::Ok;
    std::chrono::milliseconds lateBy{0};
    // Null means the plain empty answer. The string is immutable and shared, so a handler can go
    // on using its copy of the pointer while a test sets another padding.
    std::shared_ptr<std::string const> answerPadding;
    std::map<std::string, grpc::StatusCode> refusedProperties;
    bool keep = true;
    bool stopping = false;
    std::vector<Received> requests;
    std::size_t accepted = 0;
    std::size_t refused = 0;
    std::size_t arrived = 0;
    std::uint64_t seriesValues = 0;
    std::uint64_t seriesBytes = 0;
    std::uint64_t lastSeriesBytes = 0;
    int port = 0;
    int maxReceiveBytes = -1;
    std::unique_ptr<grpc::Server> server;
    // The port of a stopped peer, kept for its restart.
    std::unique_ptr<PortHold> portHold;

    // Ok, or the error of the current mode; a held call waits until the
    // mode changes or the peer stops.
    grpc::Status admit(std::unique_lock<std::mutex>& lock) {
        // Counted before any waiting or refusal, so a test can see that a call is being held. One
        // held call gives arrived 1 and refused 0, then refused 1 once it is let go; accepted
        // stays 0.
        ++arrived;
        changed.notify_all();
        if (lateBy.count() > 0) {
            // Takes the request and answers it late: the client may have
            // given up meanwhile, and the request counts as received.
            auto const until = std::chrono::steady_clock::now() + lateBy;
            // Waiting releases the mutex, so other calls and the test's setters go on meanwhile.
            // Only stopping ends the delay early; the mode is looked at afterwards, so a change
            // made during the delay applies to this call.
            changed.wait_until(lock, until, [this] { return stopping; });
        }
        if (mode == Answer::Hold) {
            // The 30 seconds bound the wait if the test never changes the mode. However the wait
            // ends, the call is refused, even when the mode is Ok by then.
            changed.wait_for(lock, std::chrono::seconds(30), [this] { return mode != Answer::Hold || stopping; });
            ++refused;
            changed.notify_all();
            return {grpc::StatusCode::UNAVAILABLE, "held past the deadline"};
        }
        if (mode == Answer::Unavailable) {
            ++refused;
            changed.notify_all();
            return {grpc::StatusCode::UNAVAILABLE, "device twin refuses"};
        }
        return grpc::Status::OK;
    }

    // The answer's padding, made once when it is set: it may be large.
    static void pad(google::protobuf::Empty* answer, std::shared_ptr<std::string const> const& padding) {
        if (!padding) return;
        // Field 15 is unknown to Empty, so it goes into the unknown fields, which are serialized
        // with the message. A padding of 200 bytes makes an answer of 203: one byte of tag, two of
        // length and the content.
        answer->GetReflection()->MutableUnknownFields(answer)->AddLengthDelimited(15, *padding);
    }
    std::shared_ptr<std::string const> paddingBytes() const {
        std::lock_guard lock(mutex);
        return answerPadding;
    }

    grpc::Status SendSingleValueMessage(grpc::ServerContext*, v1::SendSingleValueMessageRequest const* request,
                                        google::protobuf::Empty* answer) override {
        grpc::Status status = takeSingleValue(request);
        // takeSingleValue has released the mutex by now; paddingBytes locks it again, which would
        // deadlock if it were still held. Copying a large padding into the answer thus blocks no
        // other call.
        if (status.ok()) pad(answer, paddingBytes());
        return status;
    }

    grpc::Status takeSingleValue(v1::SendSingleValueMessageRequest const* request) {
        std::unique_lock lock(mutex);
        if (auto status = admit(lock); !status.ok()) return status;
        // Checked after admit, so a delay or a refusing mode comes first. Such a call counts as
        // arrived and refused, but not as accepted.
        if (auto const refusal = refusedProperties.find(request->propertyname()); refusal != refusedProperties.end()) {
            ++refused;
            changed.notify_all();
            return {refusal->second, "property " + request->propertyname() + " refused"};
        }
        Received entry;
        entry.kind = Received::Kind::SingleValue;
        entry.twinName = request->twinname();
        entry.propertyName = request->propertyname();
        // A payload that does not parse is still accepted and kept, with decoded false, so that
        // the test can judge it.
        entry.decoded = entry.singleValue.ParseFromString(request->propertymessage());
        if (keep) requests.push_back(std::move(entry));
        ++accepted;
        changed.notify_all();
        return grpc::Status::OK;
    }

    grpc::Status SendTimeSeriesMessage(grpc::ServerContext*, v1::SendTimeSeriesMessageRequest const* request,
                                       google::protobuf::Empty* answer) override {
        grpc::Status status = takeTimeSeries(request);
        if (status.ok()) pad(answer, paddingBytes());
        return status;
    }

    grpc::Status takeTimeSeries(v1::SendTimeSeriesMessageRequest const* request) {
        Received entry;
        entry.kind = Received::Kind::TimeSeries;
        entry.twinName = request->twinname();
        // Decoded outside the lock: the benchmark's series are large.
        entry.decoded = entry.timeSeries.ParseFromString(request->timeseriesmessage());
        std::uint64_t values = 0;
        // Sums over all properties: two properties with 3 and 4 values add 7.
        for (auto const& property : entry.timeSeries.properties()) values += property.values_size();
        std::unique_lock lock(mutex);
        if (auto status = admit(lock); !status.ok()) return status;
        seriesValues += values;
        seriesBytes += request->timeseriesmessage().size();
        lastSeriesBytes = request->timeseriesmessage().size();
        if (keep) requests.push_back(std::move(entry));
        ++accepted;
        changed.notify_all();
        return grpc::Status::OK;
    }

    // Serves both the first start and a restart. With 0 the system picks a port, which selected
    // brings back; a restart passes that stored number to get the same endpoint.
    bool listen(int wanted) {
        grpc::ServerBuilder builder;
        int selected = 0;
        builder.AddListeningPort("127.0.0.1:" + std::to_string(wanted), grpc::InsecureServerCredentials(), &selected);
        builder.SetMaxReceiveMessageSize(maxReceiveBytes);
        builder.RegisterService(this);
        auto started = builder.BuildAndStart();
        // A null server or a port of 0 means the start failed; the state, including the port
        // number, then stays as it was.
        if (!started || selected == 0) return false;
        std::lock_guard lock(mutex);
        server = std::move(started);
        port = selected;
        stopping = false;
        // Back on the port: the hold that kept it meanwhile can go.
        portHold.reset();
        return true;
    }

    void shutdown() {
        std::unique_ptr<grpc::Server> running;
        {
            std::lock_guard lock(mutex);
            // Taking the server out under the lock makes a second shutdown, such as the
            // destructor's after stop(), return early and leave the port hold alone.
            running = std::move(server);
            stopping = true;
        }
        // Wakes held and late calls so that they can finish before the server's deadline.
        changed.notify_all();
        if (!running) return;
        // Runs without the mutex, because handlers need it to finish. Calls still open after two
        // seconds are cancelled, and Wait returns once the shutdown is complete.
        running->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        running->Wait();
        // Nobody else takes the port until restart() comes back on it.
        std::lock_guard lock(mutex);
        portHold = std::make_unique<PortHold>(static_cast<std::uint16_t>(port));
    }
};

DeviceTwinPeer::DeviceTwinPeer(int maxReceiveBytes) : state(std::make_shared<State>()) {
    state->maxReceiveBytes = maxReceiveBytes;
    // The size limit must be set before this, since listen hands it to the server builder.
    if (!state->listen(0)) throw std::runtime_error("device-twin peer: no port on 127.0.0.1");
}

DeviceTwinPeer::~DeviceTwinPeer() { state->shutdown(); }

int DeviceTwinPeer::port() const {
    std::lock_guard lock(state->mutex);
    return state->port;
}

void DeviceTwinPeer::stop() { state->shutdown(); }

// port() releases the mutex before listen takes it.
bool DeviceTwinPeer::restart() { return state->listen(port()); }

// The notification lets held calls go at once; without it they would sit out their 30 seconds.
void DeviceTwinPeer::answer(Answer answer) {
    {
        std::lock_guard lock(state->mutex);
        state->mode = answer;
    }
    state->changed.notify_all();
}

// Applies to calls that arrive from now on; one already waiting keeps the end time it computed.
void DeviceTwinPeer::answerLate(std::chrono::milliseconds delay) {
    std::lock_guard lock(state->mutex);
    state->lateBy = delay;
}

void DeviceTwinPeer::answerWithBytes(std::size_t bytes) {
    auto padding = bytes == 0 ? nullptr : std::make_shared<std::string const>(bytes, 'a');
    std::lock_guard lock(state->mutex);
    state->answerPadding = std::move(padding);
}

// Consulted for single values only. Setting the same name again replaces its code.
void DeviceTwinPeer::refuseProperty(std::string const& propertyName, grpc::StatusCode code) {
    std::lock_guard lock(state->mutex);
    state->refusedProperties[propertyName] = code;
}

void DeviceTwinPeer::keepRequests(bool keep) {
    std::lock_guard lock(state->mutex);
    state->keep = keep;
}

// Returns a copy, so the test can read it while further calls arrive.
std::vector<DeviceTwinPeer::Received> DeviceTwinPeer::received() const {
    std::lock_guard lock(state->mutex);
    return state->requests;
}

std::size_t DeviceTwinPeer::receivedCount() const {
    std::lock_guard lock(state->mutex);
    return state->accepted;
}

// Like the other waits, compares a total counted since construction, not since this call: after 3
// arrivals, waiting for one more means passing 4. Returns at once if the total is already reached,
// and false if the timeout passes first.
bool DeviceTwinPeer::waitForArrived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->arrived >= count; });
}

std::size_t DeviceTwinPeer::refusedCount() const {
    std::lock_guard lock(state->mutex);
    return state->refused;
}

std::uint64_t DeviceTwinPeer::timeSeriesValues() const {
    std::lock_guard lock(state->mutex);
    return state->seriesValues;
}

std::uint64_t DeviceTwinPeer::timeSeriesBytes() const {
    std::lock_guard lock(state->mutex);
    return state->seriesBytes;
}

std::uint64_t DeviceTwinPeer::lastTimeSeriesBytes() const {
    std::lock_guard lock(state->mutex);
    return state->lastSeriesBytes;
}

bool DeviceTwinPeer::waitForReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->accepted >= count; });
}

bool DeviceTwinPeer::waitForRefused(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->refused >= count; });
}

bool DeviceTwinPeer::waitForTimeSeriesValues(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state->mutex);
    return state->changed.wait_for(lock, timeout, [&] { return state->seriesValues >= count; });
}

}  // namespace OstrelIot::Testing
