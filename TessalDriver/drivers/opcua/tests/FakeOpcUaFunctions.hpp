/*
 * Stands in for the OPC UA stack in tests: the driver's calls land in a shared record, and their
 * answers come from that same record. A test fills in statuses or queued responses beforehand,
 * lets the driver run, then inspects the lists. Order is kept within each list but not between
 * lists. Nothing here locks, so the test must not look at the record while another thread is
 * calling the fake.
 */
#pragma once

#include "OpcuaRecords.hpp"

#include <deque>
#include <map>
#include <string>
#include <memory>
#include <vector>

namespace OstrelIot::DriverOpcua {

// Records what the driver asks of the stack and answers from queues;
// without a queued answer a call succeeds. Shared by the objects of one
// client so that a test sees all their calls in order.
struct FakeStackCalls {
    std::vector<OpcUa::WriteRequest> writes;
    std::vector<std::pair<OpcUa::NodeId, OpcUa::Variant>> valueWrites;
    std::vector<OpcUa::NodeId> valueReads;
    std::vector<OpcUa::CreateSubscriptionRequest> subscriptions;
    // Holds an entry only for subscriptions that succeeded, so its indexes can differ from those
    // of subscriptions. With results Bad then Good queued, two requests are recorded but
    // callbacks[0] belongs to subscriptions[1], which got id 100.
    std::vector<OpcUa::SubscriptionCallbacks> callbacks;
    std::vector<OpcUa::CreateMonitoredItemsRequest> itemRequests;
    std::vector<std::vector<std::uint32_t>> deletions;
    // The value every readValueAttribute answers.
    OpcUa::Variant value;
    OpcUa::StatusCode readStatus = OpcUa::StatusCodes::Good;
    // Answers writeValueAttribute only; write takes its answers from writeResponses.
    OpcUa::StatusCode writeStatus = OpcUa::StatusCodes::Good;
    std::deque<OpcUa::WriteResponse> writeResponses;
    // Answers of createSubscription in turn; Good with the next id otherwise.
    std::deque<OpcUa::StatusCode> subscriptionResults;
    // Status codes of monitored items by node id text; Good otherwise.
    std::map<std::string, OpcUa::StatusCode> itemResults;
    std::uint32_t nextSubscriptionId = 100;
    std::uint32_t nextItemId = 1;
};

class FakeOpcUaFunctions final : public IOpcUaFunctions {
public:
    // The pointer must not be null, as the recording methods use it unchecked. The test keeps its
    // own copy and can still read the record after the client has destroyed this object.
    explicit FakeOpcUaFunctions(std::shared_ptr<FakeStackCalls> calls) : calls(std::move(calls)) {}

    OpcUa::StatusCode connectUsername(StackClient const&, std::string const&, std::string const&,
                                      std::string const&) override {
        return OpcUa::StatusCodes::Good;
    }
    OpcUa::StatusCode connect(StackClient const&, std::string const&) override { return OpcUa::StatusCodes::Good; }
    OpcUa::StatusCode disconnect(StackClient const&) override { return OpcUa::StatusCodes::Good; }
    OpcUa::StatusCode readValueAttribute(StackClient const&, OpcUa::NodeId const& nodeId,
                                         OpcUa::Variant& value) override {
        calls->valueReads.push_back(nodeId);
        // The value is handed out even when readStatus is bad.
        value = calls->value;
        return calls->readStatus;
    }
    OpcUa::StatusCode writeValueAttribute(StackClient const&, OpcUa::NodeId const& nodeId,
                                          OpcUa::Variant const& value) override {
        calls->valueWrites.emplace_back(nodeId, value);
        return calls->writeStatus;
    }
    OpcUa::WriteResponse write(StackClient const&, OpcUa::WriteRequest& request) override {
        calls->writes.push_back(request);
        if (calls->writeResponses.empty()) {
            OpcUa::WriteResponse response;
            // One result per node, so a caller that matches results to nodes by index finds them
            // all.
            response.results.assign(request.nodesToWrite.size(), OpcUa::StatusCodes::Good);
            return response;
        }
        // Returned as queued: the test must give it as many results as the request has nodes.
        auto response = calls->writeResponses.front();
        calls->writeResponses.pop_front();
        return response;
    }
    OpcUa::ReadResponse read(StackClient const&, OpcUa::ReadRequest&) override { return {}; }
    OpcUa::CreateSubscriptionResponse createSubscription(StackClient const&, OpcUa::CreateSubscriptionRequest& request,
                                                         OpcUa::SubscriptionCallbacks callbacks) override {
        calls->subscriptions.push_back(request);
        OpcUa::CreateSubscriptionResponse response;
        if (!calls->subscriptionResults.empty()) {
            response.responseHeader.serviceResult = calls->subscriptionResults.front();
            calls->subscriptionResults.pop_front();
        }
        // A refused subscription uses up neither an id nor a callback slot, so the next success
        // continues the numbering without a gap.
        if (response.responseHeader.serviceResult == OpcUa::StatusCodes::Good) {
            response.subscriptionId = calls->nextSubscriptionId++;
            calls->callbacks.push_back(std::move(callbacks));
        }
        return response;
    }
    OpcUa::CreateMonitoredItemsResponse createMonitoredItems(StackClient const&,
                                                             OpcUa::CreateMonitoredItemsRequest& request) override {
        calls->itemRequests.push_back(request);
        OpcUa::CreateMonitoredItemsResponse response;
        for (auto const& item : request.itemsToCreate) {
            OpcUa::MonitoredItemCreateResult result;
            // Unlike the queues, this entry is not consumed: a node set to fail does so on each
            // attempt until the test removes it.
            auto const status = calls->itemResults.find(item.itemToMonitor.nodeId.toString());
            if (status != calls->itemResults.end()) result.statusCode = status->second;
            // Refused items take an id too: three items with the second refused get 1, 2 and 3.
            result.monitoredItemId = calls->nextItemId++;
            response.results.push_back(result);
        }
        return response;
    }
    OpcUa::DeleteSubscriptionsResponse deleteSubscriptions(StackClient const&,
                                                           OpcUa::DeleteSubscriptionsRequest& request) override {
        calls->deletions.push_back(request.subscriptionIds);
        return {};
    }
    // Returns at once and delivers nothing; a test reports a notification by invoking the recorded
    // callbacks itself.
    OpcUa::StatusCode runIterate(StackClient const&, std::uint32_t) override { return OpcUa::StatusCodes::Good; }

private:
    std::shared_ptr<FakeStackCalls> calls;
};

}  // namespace OstrelIot::DriverOpcua
