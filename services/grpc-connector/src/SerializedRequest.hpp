#pragma once

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace OstrelIot::gRPCConnector {

// A device-twin request as it travels: its bytes, serialised once. The retry
// buffer, every attempt at sending it and gRPC's send buffers share them, so
// a series of large texts is held once however long it waits and however
// often it is tried.
class SerializedRequest {
public:
    enum class Kind { SingleValue, TimeSeries };

    SerializedRequest(Kind kind, std::string bytes);
    // A request message serialised whole: a test's request, or one whose
    // payload has been made already.
    static SerializedRequest of(Kind kind, google::protobuf::MessageLite const& request);

    Kind kind() const { return requestKind; }
    std::string const& bytes() const { return *shared; }
    // A share of the bytes for a holder that may outlive the request (gRPC
    // lets its send buffers go on its own threads).
    std::shared_ptr<std::string const> const& share() const { return shared; }
    // What holding a request of that many bytes costs on the heap: the
    // bytes' block and their shared holder.
    static std::size_t heapBytesOf(std::size_t size);
    std::size_t heapBytes() const { return heapBytesOf(shared->size()); }

private:
    Kind requestKind;
    std::shared_ptr<std::string const> shared;
};

// A request sized before it is made. Its text fields come first; its last
// field is the payload, a message the schema carries as opaque bytes. The
// payload is given as its own fields, each a message made when it is asked
// for and let go after, and is written into the request in place: neither
// the payload nor a copy of the values it carries is held beside the
// request. Each field is made twice (once to size the request, once to
// write it), which costs less than holding a series of large texts twice;
// and a request with no room to wait in is never made at all.
//
// The bytes are those protobuf's own serialiser gives for the same request
// (fields in their order, empty texts left out as proto3 leaves them out).
//
// The payload's fields look at the values the plan was made from (a
// series' elements, a single value) without a copy: a plan is made, sized
// and made into its request within the call that has those values, never
// kept past it.
class RequestPlan {
public:
    // Takes the number and the message of each field of the payload in
    // order; the message need only live for the call.
    using FieldVisitor = std::function<void(int number, google::protobuf::MessageLite const& message)>;
    // Gives every field of the payload to the visitor; called once per pass,
    // it must give the same fields each time.
    using PayloadFields = std::function<void(FieldVisitor const& visit)>;

    // texts: the text fields, numbered from 1; the payload is the next field.
    RequestPlan(SerializedRequest::Kind kind, std::vector<std::string> texts, PayloadFields payload);

    SerializedRequest::Kind kind() const { return requestKind; }
    std::size_t size() const { return requestBytes; }
    std::size_t heapBytes() const { return SerializedRequest::heapBytesOf(requestBytes); }
    // Throws std::logic_error should the fields not give the size measured.
    SerializedRequest make() const;

private:
    SerializedRequest::Kind requestKind;
    std::vector<std::string> texts;
    PayloadFields payload;
    std::size_t payloadBytes = 0;
    std::size_t requestBytes = 0;
};

}  // namespace OstrelIot::gRPCConnector
