/*
 * Sends Read, Write and Browse requests over a service channel, but only while its session is
 * activated. The whole-request functions pass through one shared gate, and the single-value
 * functions build a one-item request on top of them. Failures come back as status codes in the
 * response or return value, so a caller looks at the service result first and at the item results
 * after it.
 */
#include "AttributeServices.hpp"

namespace OstrelIot::OpcUa {

namespace {

// A service call goes out only on an activated session; otherwise it is
// answered as a closed connection answers, without a request on the wire.
template <class Response, class Request>
Response callWhenActivated(ServiceChannel& channel, Request& request) {
    if (channel.sessionState() != SessionState::Activated) {
        Response response;
        response.responseHeader.serviceResult = StatusCodes::BadConnectionClosed;
        return response;
    }
    return channel.call<Response>(request);
}

}  // namespace

ReadResponse readAttributes(ServiceChannel& channel, ReadRequest& request) {
    return callWhenActivated<ReadResponse>(channel, request);
}

WriteResponse writeAttributes(ServiceChannel& channel, WriteRequest& request) {
    return callWhenActivated<WriteResponse>(channel, request);
}

BrowseResponse browseReferences(ServiceChannel& channel, BrowseRequest& request) {
    return callWhenActivated<BrowseResponse>(channel, request);
}

StatusCode readValueAttribute(ServiceChannel& channel, NodeId const& nodeId, Variant& value) {
    ReadRequest request;
    request.nodesToRead.push_back(ReadValueId{nodeId, AttributeId::Value, {}, {}});
    auto response = readAttributes(channel, request);
    if (isBad(response.responseHeader.serviceResult)) {
        return response.responseHeader.serviceResult;
    }
    // One node was asked for, so any other number of results is an error; this also guards the
    // front() below.
    if (response.results.size() != 1) {
        return StatusCodes::BadUnexpectedError;
    }
    auto& result = response.results.front();
    // Only a bad status stops here. An uncertain one still delivers the value and is returned with
    // it. On the earlier returns the caller's value stays untouched.
    if (isBad(result.statusOrGood())) {
        return result.statusOrGood();
    }
    value = result.value ? std::move(*result.value) : Variant();
    return result.statusOrGood();
}

StatusCode writeValueAttribute(ServiceChannel& channel, NodeId const& nodeId, Variant const& value) {
    WriteRequest request;
    WriteValue& item = request.nodesToWrite.emplace_back();
    item.nodeId = nodeId;
    item.attributeId = AttributeId::Value;
    // Only the value is filled in; status and timestamps of the item are not set here.
    item.value.value = value;
    auto const response = writeAttributes(channel, request);
    if (isBad(response.responseHeader.serviceResult)) {
        return response.responseHeader.serviceResult;
    }
    // A service result that is not bad does not mean the write succeeded; the item's own status
    // decides and may itself be bad.
    return response.results.size() == 1 ? response.results.front() : StatusCodes::BadUnexpectedError;
}

}  // namespace OstrelIot::OpcUa
