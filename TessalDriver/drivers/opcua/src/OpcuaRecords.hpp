#pragma once

#include "ostrel/driver/DriverEnums.hpp"
#include "ostrel/driver/TagValue.hpp"
#include "ostrel/opcua/OpcUaClient.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace OstrelIot::DriverOpcua {

// The settings of one connection, from its own parameters and from the
// service's certificate settings.
struct OPCUAConnectionConfigParameters {
    std::string url;
    std::string user;
    // Never logged and never shown: it lives only here and in the stack's
    // identity of the connection.
    std::string password;
    bool readAccess = false;
    std::uint32_t monitoredSampling = 0;
    std::uint32_t maxMonitored = 0;
    bool writesingle = true;
    bool generateClientCertificate = false;
    std::filesystem::path costumeClientCertificatePath;
    std::filesystem::path costumeClientPrivateKeyPath;
    bool useClientCertificate = false;
};

// The value of one tag identifier as a client hands it to the driver.
struct ReadResult {
    std::string identifier;
    ::TagValue value;
    ::TagState state = ::TagState::OK;
    // The client handle of the monitored item that reported it (0: none):
    // a hint that lets the driver find the identifier's tags without a
    // lookup by identifier.
    std::uint32_t handle = 0;
    // The type of the node's value (Null: no value).
    OpcUa::BuiltinType type = OpcUa::BuiltinType::Null;
};

// One item to monitor.
struct SubscriberRequest {
    std::string identifier;
    OpcUa::NodeId nodeId;
};

struct OPCUAStateConverter {
    // Good is OK; every code not listed is an internal error.
    static std::unordered_map<OpcUa::StatusCode, ::TagState> const STATE_OF_STATUS_CODE;
    static ::TagState toState(OpcUa::StatusCode code) {
        auto const found = STATE_OF_STATUS_CODE.find(code);
        return found == STATE_OF_STATUS_CODE.end() ? ::TagState::INTERNAL_ERROR : found->second;
    }
};

using StackClient = std::shared_ptr<OpcUa::OpcUaClient>;

// Every call the driver makes into the client stack, so that the driver's
// logic can run against a fake of it. Stateless.
class IOpcUaFunctions {
public:
    virtual ~IOpcUaFunctions() = default;
    virtual OpcUa::StatusCode connectUsername(StackClient const& client, std::string const& url,
                                              std::string const& user, std::string const& password) = 0;
    virtual OpcUa::StatusCode connect(StackClient const& client, std::string const& url) = 0;
    virtual OpcUa::StatusCode disconnect(StackClient const& client) = 0;
    virtual OpcUa::StatusCode readValueAttribute(StackClient const& client, OpcUa::NodeId const& nodeId,
                                                 OpcUa::Variant& value) = 0;
    virtual OpcUa::StatusCode writeValueAttribute(StackClient const& client, OpcUa::NodeId const& nodeId,
                                                  OpcUa::Variant const& value) = 0;
    virtual OpcUa::WriteResponse write(StackClient const& client, OpcUa::WriteRequest& request) = 0;
    virtual OpcUa::ReadResponse read(StackClient const& client, OpcUa::ReadRequest& request) = 0;
    // A fake that has no address space answers as a server without the
    // View services does.
    virtual OpcUa::BrowseResponse browse(StackClient const& /*client*/, OpcUa::BrowseRequest& /*request*/) {
        OpcUa::BrowseResponse response;
        response.responseHeader.serviceResult = OpcUa::StatusCodes::BadServiceUnsupported;
        return response;
    }
    virtual OpcUa::CreateSubscriptionResponse createSubscription(StackClient const& client,
                                                                 OpcUa::CreateSubscriptionRequest& request,
                                                                 OpcUa::SubscriptionCallbacks callbacks) = 0;
    virtual OpcUa::CreateMonitoredItemsResponse createMonitoredItems(StackClient const& client,
                                                                     OpcUa::CreateMonitoredItemsRequest& request) = 0;
    virtual OpcUa::DeleteSubscriptionsResponse deleteSubscriptions(StackClient const& client,
                                                                   OpcUa::DeleteSubscriptionsRequest& request) = 0;
    virtual OpcUa::StatusCode runIterate(StackClient const& client, std::uint32_t timeoutMs) = 0;
};

class OpcUaFunctions final : public IOpcUaFunctions {
public:
    OpcUa::StatusCode connectUsername(StackClient const& client, std::string const& url, std::string const& user,
                                      std::string const& password) override {
        return client->connectUsername(url, user, password);
    }
    OpcUa::StatusCode connect(StackClient const& client, std::string const& url) override {
        return client->connect(url);
    }
    OpcUa::StatusCode disconnect(StackClient const& client) override { return client->disconnect(); }
    OpcUa::StatusCode readValueAttribute(StackClient const& client, OpcUa::NodeId const& nodeId,
                                         OpcUa::Variant& value) override {
        return client->readValueAttribute(nodeId, value);
    }
    OpcUa::StatusCode writeValueAttribute(StackClient const& client, OpcUa::NodeId const& nodeId,
                                          OpcUa::Variant const& value) override {
        return client->writeValueAttribute(nodeId, value);
    }
    OpcUa::WriteResponse write(StackClient const& client, OpcUa::WriteRequest& request) override {
        return client->write(request);
    }
    OpcUa::ReadResponse read(StackClient const& client, OpcUa::ReadRequest& request) override {
        return client->read(request);
    }
    OpcUa::BrowseResponse browse(StackClient const& client, OpcUa::BrowseRequest& request) override {
        return client->browse(request);
    }
    OpcUa::CreateSubscriptionResponse createSubscription(StackClient const& client,
                                                         OpcUa::CreateSubscriptionRequest& request,
                                                         OpcUa::SubscriptionCallbacks callbacks) override {
        return client->createSubscription(request, std::move(callbacks));
    }
    OpcUa::CreateMonitoredItemsResponse createMonitoredItems(StackClient const& client,
                                                             OpcUa::CreateMonitoredItemsRequest& request) override {
        return client->createMonitoredItems(request);
    }
    OpcUa::DeleteSubscriptionsResponse deleteSubscriptions(StackClient const& client,
                                                           OpcUa::DeleteSubscriptionsRequest& request) override {
        return client->deleteSubscriptions(request);
    }
    OpcUa::StatusCode runIterate(StackClient const& client, std::uint32_t timeoutMs) override {
        return client->runIterate(timeoutMs);
    }
};

}  // namespace OstrelIot::DriverOpcua
