/*
 * Declares the client for one OPC UA connection, the loop that steps the protocol stack and the
 * factory that builds clients from parameter maps. Callers hold an IOPCUAClient and address
 * variables by string identifier; OPCUAClient keeps the matching node ids in a map and owns
 * separate parts for configuring, reading, writing and subscribing. Subscribed values and the loss
 * of the connection are reported through callbacks, while readValues returns its results directly.
 * The loop shares the event loop and a running flag with its steps, so its work interleaves with
 * other handlers there.
 */
#pragma once

#include "OPCUAClientConfigurator.hpp"
#include "OPCUAClientReader.hpp"
#include "OPCUAClientWriter.hpp"
#include "OPCUASubscriber.hpp"
#include "OpcuaRecords.hpp"
#include "ostrel/driver/IDriver.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace OstrelIot::DriverOpcua {

// One connection to one server, built connected; no reconnect of its own.
class IOPCUAClient {
public:
    // Virtual because the factory hands clients out as unique_ptr to this interface, and deleting
    // a derived client through it needs this.
    virtual ~IOPCUAClient() = default;
    virtual void connect(bool logErrors) = 0;
    virtual void disconnect() = 0;
    virtual void setVariableIdentifiers(std::set<std::string> const& all, std::set<std::string> const& toRead) = 0;
    virtual void setValueCallback(std::function<void(ReadResult const&)> callback) = 0;
    virtual void setConnectionClosedCallback(std::function<void()> callback) = 0;
    virtual std::vector<ReadResult> readValues(std::set<std::string> const& identifiers) = 0;
    virtual void writeString(std::string const& identifier, std::string const& text) = 0;
    virtual void writeBoolean(std::string const& identifier, bool value, std::int32_t index) = 0;
    // A double holds whole numbers exactly up to 2^53: 9007199254740993 passed here arrives as
    // 9007199254740992.
    virtual void writeNumber(std::string const& identifier, double value, std::int32_t index) = 0;
};

// Lets the stack work on a subscribed connection between the driver's other
// steps: a step takes what the server has sent, then the thread is free for
// a pause.
class OPCUAClientAsyncLoop {
public:
    // A step does not wait for messages: the driver thread serves every
    // connection, and a step waiting on one connection held back the
    // others, whose servers then ran out of Publish requests and dropped
    // values that changed again meanwhile. What arrives during the pause
    // waits in the socket for the next step.
    static constexpr std::uint32_t ITERATE_TIMEOUT_MS = 0;
    // Caps paused steps at about 20 a second. A smaller value shortens the wait of a message that
    // has just missed a step, but wakes the thread more often.
    static constexpr std::int64_t PAUSE_MS = 50;

    OPCUAClientAsyncLoop(StackClient client, std::shared_ptr<boost::asio::io_context> ioContext,
                         std::shared_ptr<IOpcUaFunctions> functions);
    ~OPCUAClientAsyncLoop();
    void start();

private:
    // Static, with everything it needs passed in, so a queued step does not depend on the loop
    // object still existing.
    static void step(StackClient client, std::shared_ptr<boost::asio::io_context> ioContext,
                     std::shared_ptr<IOpcUaFunctions> functions, std::shared_ptr<bool> running);
    StackClient client;
    std::shared_ptr<boost::asio::io_context> ioContext;
    std::shared_ptr<IOpcUaFunctions> functions;
    // Shared rather than a plain member: a step holding its own copy can still read the flag after
    // the loop object is gone. The bool is not atomic, so whatever reads or sets it must run on
    // the thread that runs the steps.
    std::shared_ptr<bool> running = std::make_shared<bool>(false);
};

class OPCUAClient final : public IOPCUAClient {
public:
    // The parts come as unique_ptr, so the caller gives them up and they live no longer than this
    // client; the logger stays shared.
    OPCUAClient(OPCUAClientConfigParameters parameters, StackClient client, std::shared_ptr<IDriverLogger> logger,
                std::unique_ptr<IOPCUAClientConfigurator> configurator, std::unique_ptr<IOPCUAClientReader> reader,
                std::unique_ptr<IOPCUAClientWriter> writer, std::unique_ptr<IOPCUASubscriber> subscriber,
                std::unique_ptr<OPCUAClientAsyncLoop> loop, std::unique_ptr<IOpcUaFunctions> functions);
    ~OPCUAClient() override;

    void connect(bool logErrors) override;
    void disconnect() override;
    void setVariableIdentifiers(std::set<std::string> const& all, std::set<std::string> const& toRead) override;
    void setValueCallback(std::function<void(ReadResult const&)> callback) override;
    // Replaces any callback set before; passing an empty function clears it.
    void setConnectionClosedCallback(std::function<void()> callback) override {
        connectionClosedCallback = std::move(callback);
    }
    std::vector<ReadResult> readValues(std::set<std::string> const& identifiers) override;
    void writeString(std::string const& identifier, std::string const& text) override;
    void writeBoolean(std::string const& identifier, bool value, std::int32_t index) override;
    void writeNumber(std::string const& identifier, double value, std::int32_t index) override;

    // The result is optional because 0 is a valid index, that of the standard OPC UA namespace,
    // and so cannot stand for "not found".
    std::optional<std::uint16_t> getNamespaceIdByName(std::string const& uri) const;
    std::optional<OpcUa::NodeId> buildNodeId(std::string const& identifier) const;
    // Takes both states because a session can end while its secure channel is still open.
    void onStateCallback(OpcUa::SecureChannelState channel, OpcUa::SessionState session);
    // Returns the live map, not a copy: the reference must not outlive the client, and later
    // changes to the map show through it.
    std::unordered_map<std::string, OpcUa::NodeId> const& getIdentifiersToNodeIds() const {
        return identifiersToNodeIds;
    }

private:
    void setSubscriberRequests(std::set<std::string> const& toRead);
    void setStateCallback();
    void removeStateCallback();
    // A reference has no empty value, unlike the optional from buildNodeId, so a missing
    // identifier cannot be reported through the result. Erasing the map entry leaves the reference
    // dangling.
    OpcUa::NodeId const& nodeIdOf(std::string const& identifier) const;

    OPCUAClientConfigParameters parameters;
    StackClient client;
    std::shared_ptr<IDriverLogger> logger;
    std::unique_ptr<IOPCUAClientConfigurator> configurator;
    std::unique_ptr<IOPCUAClientReader> reader;
    std::unique_ptr<IOPCUAClientWriter> writer;
    std::unique_ptr<IOPCUASubscriber> subscriber;
    // Members are destroyed in reverse order, so unless reset earlier the loop goes before the
    // subscriber, and both go before the client handle they were built around.
    std::unique_ptr<OPCUAClientAsyncLoop> loop;
    std::unique_ptr<IOpcUaFunctions> functions;
    std::function<void()> connectionClosedCallback;
    // Keyed by namespace URI, since an index is just a position in one server's namespace table
    // and may differ on another server.
    std::unordered_map<std::string, std::uint16_t> namespaceIds;
    std::unordered_map<std::string, OpcUa::NodeId> identifiersToNodeIds;
};

class IOPCUAClientFactory {
public:
    virtual ~IOPCUAClientFactory() = default;
    // The caller owns the returned client and ends its life by dropping the pointer; the event
    // loop is shared with it.
    virtual std::unique_ptr<IOPCUAClient> build(std::shared_ptr<boost::asio::io_context> ioContext,
                                                DriverParameters const& serviceParameters,
                                                DriverParameters const& connectionParameters,
                                                std::filesystem::path const& dataDirectory,
                                                std::string const& connectionName, bool logErrors) = 0;
};

class OPCUAClientFactory final : public IOPCUAClientFactory {
public:
    using FunctionsFactory = std::function<std::unique_ptr<IOpcUaFunctions>()>;

    // Takes a function that makes instances rather than one instance, because OPCUAClient wants
    // sole ownership of its own. The default is an empty std::function, which throws
    // std::bad_function_call if called, so it has to be replaced before use.
    explicit OPCUAClientFactory(std::shared_ptr<IDriverLogger> logger, FunctionsFactory functionsFactory = {});

    std::unique_ptr<IOPCUAClient> build(std::shared_ptr<boost::asio::io_context> ioContext,
                                        DriverParameters const& serviceParameters,
                                        DriverParameters const& connectionParameters,
                                        std::filesystem::path const& dataDirectory, std::string const& connectionName,
                                        bool logErrors) override;

    static std::string readStringFromParameters(DriverParameters const& parameters, std::string const& key,
                                                std::string const& fallback);
    static bool readBoolFromParameters(DriverParameters const& parameters, std::string const& key, bool fallback);
    static std::uint32_t readNumberFromParameters(DriverParameters const& parameters, std::string const& key,
                                                  std::uint32_t fallback);
    // Merges the service-wide and the per-connection settings into one structure; being static, it
    // needs neither a factory nor a connection.
    static OPCUAClientConfigParameters readConfigParameters(DriverParameters const& serviceParameters,
                                                            DriverParameters const& connectionParameters);

private:
    std::shared_ptr<IDriverLogger> logger;
    FunctionsFactory functionsFactory;
};

}  // namespace OstrelIot::DriverOpcua
