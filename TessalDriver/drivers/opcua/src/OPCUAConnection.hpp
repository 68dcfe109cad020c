#pragma once

#include "OPCUAConnectionConfigurator.hpp"
#include "OPCUAConnectionLogger.hpp"
#include "OPCUAConnectionReader.hpp"
#include "OPCUAConnectionWriter.hpp"
#include "OPCUASubscriber.hpp"
#include "OpcuaRecords.hpp"
#include "ostrel/driver/IDriver.hpp"
#include "ostrel/opcua/WaitInterrupt.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace OstrelIot::DriverOpcua {

// One connection to one server, built connected; no reconnect of its own.
class IOPCUAConnection {
public:
    virtual ~IOPCUAConnection() = default;
    virtual void connect(bool logErrors) = 0;
    virtual void disconnect() = 0;
    virtual void setVariableIdentifiers(std::set<std::string> const& all, std::set<std::string> const& toRead) = 0;
    virtual void setValueCallback(std::function<void(ReadResult const&)> callback) = 0;
    virtual void setConnectionClosedCallback(std::function<void()> callback) = 0;
    virtual std::vector<ReadResult> readValues(std::set<std::string> const& identifiers) = 0;
    virtual void writeString(std::string const& identifier, std::string const& text) = 0;
    virtual void writeBoolean(std::string const& identifier, bool value, std::int32_t index) = 0;
    virtual void writeNumber(std::string const& identifier, double value, std::int32_t index) = 0;
    // The built-in type whose range a number written to a node that is
    // written only must fit, as its DataType attribute tells (through the
    // type tree for a server's own types; Int64 for an abstract Integer),
    // learnt when the identifiers were last set (a node that is read tells
    // its type with its values). A node whose type the driver cannot tell
    // is left out.
    virtual std::vector<std::pair<std::string, OpcUa::BuiltinType>> writtenNodeTypes() const { return {}; }
};

// Lets the stack work on a subscribed connection between the other steps of
// its connection's thread (reads, writes, new identifiers): a step takes
// what the server has sent and waits a little for more, then the next step
// is queued behind whatever work came in meanwhile.
class OPCUAConnectionAsyncLoop {
public:
    // The thread is the connection's own, so a step may wait for messages;
    // a short wait keeps a write queued meanwhile from waiting long. The
    // stack ends the step at its deadline even while the server keeps
    // sending.
    static constexpr std::uint32_t ITERATE_TIMEOUT_MS = 20;
    // After a failed step (the connection is gone and about to be replaced):
    // no busy loop.
    static constexpr std::int64_t PAUSE_MS = 50;

    OPCUAConnectionAsyncLoop(StackClient client, std::shared_ptr<boost::asio::io_context> ioContext,
                             std::shared_ptr<IOpcUaFunctions> functions);
    ~OPCUAConnectionAsyncLoop();
    void start();

private:
    static void step(StackClient client, boost::asio::io_context& ioContext, std::shared_ptr<IOpcUaFunctions> functions,
                     std::shared_ptr<bool> running);
    StackClient client;
    std::shared_ptr<boost::asio::io_context> ioContext;
    std::shared_ptr<IOpcUaFunctions> functions;
    std::shared_ptr<bool> running = std::make_shared<bool>(false);
};

class OPCUAConnection final : public IOPCUAConnection {
public:
    // connectionLog: the connection's log across its attempts, for what a
    // connection attempt reports.
    OPCUAConnection(OPCUAConnectionConfigParameters parameters, StackClient client,
                    std::shared_ptr<IDriverLogger> logger, std::shared_ptr<OPCUAConnectionLogger> connectionLog,
                    std::unique_ptr<IOPCUAConnectionConfigurator> configurator,
                    std::unique_ptr<IOPCUAConnectionReader> reader, std::unique_ptr<IOPCUAConnectionWriter> writer,
                    std::unique_ptr<IOPCUASubscriber> subscriber, std::unique_ptr<OPCUAConnectionAsyncLoop> loop,
                    std::unique_ptr<IOpcUaFunctions> functions);
    ~OPCUAConnection() override;

    void connect(bool logErrors) override;
    void disconnect() override;
    void setVariableIdentifiers(std::set<std::string> const& all, std::set<std::string> const& toRead) override;
    void setValueCallback(std::function<void(ReadResult const&)> callback) override;
    void setConnectionClosedCallback(std::function<void()> callback) override {
        connectionClosedCallback = std::move(callback);
    }
    std::vector<ReadResult> readValues(std::set<std::string> const& identifiers) override;
    void writeString(std::string const& identifier, std::string const& text) override;
    void writeBoolean(std::string const& identifier, bool value, std::int32_t index) override;
    void writeNumber(std::string const& identifier, double value, std::int32_t index) override;
    std::vector<std::pair<std::string, OpcUa::BuiltinType>> writtenNodeTypes() const override;

    // readValues without its line: the values, or the server's state
    // when no node is read.
    std::vector<ReadResult> readOrAsk(std::set<std::string> const& identifiers);
    static OpcUa::NodeId const SERVER_STATE;

    std::optional<std::uint16_t> getNamespaceIdByName(std::string const& uri) const;
    std::optional<OpcUa::NodeId> buildNodeId(std::string const& identifier) const;
    void onStateCallback(OpcUa::SecureChannelState channel, OpcUa::SessionState session);
    std::unordered_map<std::string, OpcUa::NodeId> const& getIdentifiersToNodeIds() const {
        return identifiersToNodeIds;
    }

private:
    void setSubscriberRequests(std::set<std::string> const& toRead);
    // One Read of the DataType attribute of the nodes in `all` but not in
    // `toRead`, into `dataTypes`.
    void learnWrittenNodeTypes(std::set<std::string> const& all, std::set<std::string> const& toRead);
    void setStateCallback();
    void removeStateCallback();
    OpcUa::NodeId const& nodeIdOf(std::string const& identifier) const;

    OPCUAConnectionConfigParameters parameters;
    StackClient client;
    std::shared_ptr<IDriverLogger> logger;
    std::shared_ptr<OPCUAConnectionLogger> connectionLog;
    std::unique_ptr<IOPCUAConnectionConfigurator> configurator;
    std::unique_ptr<IOPCUAConnectionReader> reader;
    std::unique_ptr<IOPCUAConnectionWriter> writer;
    std::unique_ptr<IOPCUASubscriber> subscriber;
    std::unique_ptr<OPCUAConnectionAsyncLoop> loop;
    std::unique_ptr<IOpcUaFunctions> functions;
    std::function<void()> connectionClosedCallback;
    std::unordered_map<std::string, std::uint16_t> namespaceIds;
    std::unordered_map<std::string, OpcUa::NodeId> identifiersToNodeIds;
    // The types learnt by learnWrittenNodeTypes, by identifier: a write to
    // such a node needs no Read of its value first.
    std::unordered_map<std::string, OpcUa::BuiltinType> dataTypes;
    // What writtenNodeTypes hands out: the types above and the ranges of
    // the abstract ones.
    std::vector<std::pair<std::string, OpcUa::BuiltinType>> checkedTypes;
};

class IOPCUAConnectionFactory {
public:
    virtual ~IOPCUAConnectionFactory() = default;
    virtual std::unique_ptr<IOPCUAConnection> build(std::shared_ptr<boost::asio::io_context> ioContext,
                                                    DriverParameters const& serviceParameters,
                                                    DriverParameters const& connectionParameters,
                                                    std::filesystem::path const& dataDirectory,
                                                    std::string const& connectionName, bool logErrors,
                                                    std::shared_ptr<OpcUa::WaitInterrupt const> interrupt) = 0;
};

class OPCUAConnectionFactory final : public IOPCUAConnectionFactory {
public:
    using FunctionsFactory = std::function<std::unique_ptr<IOpcUaFunctions>()>;

    explicit OPCUAConnectionFactory(std::shared_ptr<IDriverLogger> logger, FunctionsFactory functionsFactory = {});

    std::unique_ptr<IOPCUAConnection> build(std::shared_ptr<boost::asio::io_context> ioContext,
                                            DriverParameters const& serviceParameters,
                                            DriverParameters const& connectionParameters,
                                            std::filesystem::path const& dataDirectory,
                                            std::string const& connectionName, bool logErrors,
                                            std::shared_ptr<OpcUa::WaitInterrupt const> interrupt) override;

    static std::string readStringFromParameters(DriverParameters const& parameters, std::string const& key,
                                                std::string const& fallback);
    static bool readBoolFromParameters(DriverParameters const& parameters, std::string const& key, bool fallback);
    static std::uint32_t readNumberFromParameters(DriverParameters const& parameters, std::string const& key,
                                                  std::uint32_t fallback);
    static OPCUAConnectionConfigParameters readConfigParameters(DriverParameters const& serviceParameters,
                                                                DriverParameters const& connectionParameters);

private:
    // The log of the named connection, made on its first build and kept
    // for all its later ones. Builds run on the connections' threads.
    std::shared_ptr<OPCUAConnectionLogger> connectionLogOf(std::string const& connectionName);

    std::shared_ptr<IDriverLogger> logger;
    FunctionsFactory functionsFactory;
    std::mutex connectionLogsMutex;
    std::map<std::string, std::shared_ptr<OPCUAConnectionLogger>> connectionLogs;
};

}  // namespace OstrelIot::DriverOpcua
