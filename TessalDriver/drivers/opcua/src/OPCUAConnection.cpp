#include "OPCUAConnection.hpp"

#include "OPCUAConnectionHelper.hpp"

#include "ostrel/core/LogText.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace OstrelIot::DriverOpcua {

OPCUAConnectionAsyncLoop::OPCUAConnectionAsyncLoop(StackClient client,
                                                   std::shared_ptr<boost::asio::io_context> ioContext,
                                                   std::shared_ptr<IOpcUaFunctions> functions)
    : client(std::move(client)), ioContext(std::move(ioContext)), functions(std::move(functions)) {}

OPCUAConnectionAsyncLoop::~OPCUAConnectionAsyncLoop() { *running = false; }

void OPCUAConnectionAsyncLoop::start() {
    *running = true;
    boost::asio::post(*ioContext, [client = client, context = ioContext.get(), functions = functions,
                                   running = running] { step(client, *context, functions, running); });
}

// A step's handler refers to its event loop without holding it: a handler
// that held a share of the loop that holds the handler would keep both, and
// the client, for ever once the loop stopped with the handler still queued.
// The loop outlives every handler it runs, and destroys those it did not
// run, releasing the client.
void OPCUAConnectionAsyncLoop::step(StackClient client, boost::asio::io_context& ioContext,
                                    std::shared_ptr<IOpcUaFunctions> functions, std::shared_ptr<bool> running) {
    if (!*running) return;
    bool const worked = functions->runIterate(client, ITERATE_TIMEOUT_MS) == OpcUa::StatusCodes::Good;
    if (worked) {
        boost::asio::post(ioContext, [client = std::move(client), context = &ioContext,
                                      functions = std::move(functions), running = std::move(running)]() mutable {
            if (*running) step(std::move(client), *context, std::move(functions), std::move(running));
        });
        return;
    }
    // The timer holds the client until it fires, so the chain never runs
    // on a freed client.
    auto timer = std::make_shared<boost::asio::steady_timer>(ioContext, std::chrono::milliseconds(PAUSE_MS));
    timer->async_wait([timer, client = std::move(client), context = &ioContext, functions = std::move(functions),
                       running = std::move(running)](boost::system::error_code const&) mutable {
        if (*running) step(std::move(client), *context, std::move(functions), std::move(running));
    });
}

OPCUAConnection::OPCUAConnection(
    OPCUAConnectionConfigParameters parameters, StackClient client, std::shared_ptr<IDriverLogger> logger,
    std::shared_ptr<OPCUAConnectionLogger> connectionLog, std::unique_ptr<IOPCUAConnectionConfigurator> configurator,
    std::unique_ptr<IOPCUAConnectionReader> reader, std::unique_ptr<IOPCUAConnectionWriter> writer,
    std::unique_ptr<IOPCUASubscriber> subscriber, std::unique_ptr<OPCUAConnectionAsyncLoop> loop,
    std::unique_ptr<IOpcUaFunctions> functions)
    : parameters(std::move(parameters)),
      client(std::move(client)),
      logger(std::move(logger)),
      connectionLog(std::move(connectionLog)),
      configurator(std::move(configurator)),
      reader(std::move(reader)),
      writer(std::move(writer)),
      subscriber(std::move(subscriber)),
      loop(std::move(loop)),
      functions(std::move(functions)) {}

OPCUAConnection::~OPCUAConnection() {
    disconnect();
    loop.reset();
    subscriber.reset();
}

void OPCUAConnection::setStateCallback() {
    client->config().stateCallback = [this](OpcUa::SecureChannelState channel, OpcUa::SessionState session,
                                            OpcUa::StatusCode) { onStateCallback(channel, session); };
}

void OPCUAConnection::removeStateCallback() { client->config().stateCallback = nullptr; }

void OPCUAConnection::onStateCallback(OpcUa::SecureChannelState channel, OpcUa::SessionState session) {
    if ((session == OpcUa::SessionState::Closed || channel == OpcUa::SecureChannelState::Closed) &&
        connectionClosedCallback) {
        connectionClosedCallback();
    }
}

// What the stack says during an attempt (a refused server certificate, an
// unusable key, a refused login) and why the attempt failed go through the
// connection's log, which writes each error or warning text once per
// outage; so every attempt may report, and a new cause shows even on a
// retry. Its information (a session a stop left on the server) is one line
// per event.
void OPCUAConnection::connect(bool) {
    configurator->configure(client, true);
    client->config().log = [log = connectionLog](OpcUa::LogLevel level, std::string_view text) {
        if (level == OpcUa::LogLevel::Error) {
            log->error(std::string(text));
        } else if (level == OpcUa::LogLevel::Warning) {
            log->warning(std::string(text));
        } else if (level == OpcUa::LogLevel::Info) {
            log->info(std::string(text));
        }
    };
    setStateCallback();
    try {
        OPCUAConnectionHelper::checkReturnCode(
            parameters.user.empty()
                ? functions->connect(client, parameters.url)
                : functions->connectUsername(client, parameters.url, parameters.user, parameters.password));
    } catch (std::runtime_error const& error) {
        connectionLog->error(fmt::format("Couldn't connect to {}. Error: {}", parameters.url, error.what()));
        removeStateCallback();
        throw;
    }
    connectionLog->connected();
    namespaceIds = reader->readNamespaceIds();
    if (parameters.readAccess) {
        subscriber->start();
        loop->start();
    }
}

void OPCUAConnection::disconnect() {
    removeStateCallback();
    functions->disconnect(client);
}

std::optional<std::uint16_t> OPCUAConnection::getNamespaceIdByName(std::string const& uri) const {
    auto const found = namespaceIds.find(uri);
    if (found == namespaceIds.end()) return std::nullopt;
    return found->second;
}

std::optional<OpcUa::NodeId> OPCUAConnection::buildNodeId(std::string const& identifier) const {
    auto const parts = OPCUAConnectionHelper::readNodeIdPartsFromIdentifier(identifier);
    if (!parts) return std::nullopt;
    auto const ns = getNamespaceIdByName(parts->namespaceUri);
    if (!ns) return std::nullopt;
    try {
        return OPCUAConnectionHelper::createNodeId(*ns, parts->type, parts->id);
    } catch (std::exception const&) {
        return std::nullopt;
    }
}

void OPCUAConnection::setVariableIdentifiers(std::set<std::string> const& all, std::set<std::string> const& toRead) {
    identifiersToNodeIds.clear();
    for (auto const& identifier : all) {
        if (auto nodeId = buildNodeId(identifier)) identifiersToNodeIds.emplace(identifier, std::move(*nodeId));
    }
    setSubscriberRequests(toRead);
    learnWrittenNodeTypes(all, toRead);
}

// Once per connection and per set of identifiers, on the connection's
// thread: a writer is then told at once that a number does not fit a node
// that is never read, instead of the server refusing it later.
void OPCUAConnection::learnWrittenNodeTypes(std::set<std::string> const& all, std::set<std::string> const& toRead) {
    dataTypes.clear();
    checkedTypes.clear();
    std::vector<std::string const*> written;
    std::vector<OpcUa::NodeId const*> nodeIds;
    for (auto const& identifier : all) {
        if (toRead.count(identifier) != 0) continue;
        auto const found = identifiersToNodeIds.find(identifier);
        if (found == identifiersToNodeIds.end()) continue;
        written.push_back(&identifier);
        nodeIds.push_back(&found->second);
    }
    if (nodeIds.empty()) return;
    std::vector<WrittenType> types;
    try {
        types = reader->readDataTypes(nodeIds);
    } catch (std::exception const& error) {
        // The writes read each node's type themselves, as they did before.
        connectionLog->warning(
            fmt::format("Couldn't read the data types of the nodes that are written only: {}", error.what()));
        return;
    }
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (types[i].type == OpcUa::BuiltinType::Null) continue;
        checkedTypes.emplace_back(*written[i], types[i].type);
        // An abstract type names no type to write: the write reads the
        // node's value for it.
        if (!types[i].abstract) dataTypes.emplace(*written[i], types[i].type);
    }
}

std::vector<std::pair<std::string, OpcUa::BuiltinType>> OPCUAConnection::writtenNodeTypes() const {
    return checkedTypes;
}

void OPCUAConnection::setSubscriberRequests(std::set<std::string> const& toRead) {
    std::vector<SubscriberRequest> requests;
    for (auto const& [identifier, nodeId] : identifiersToNodeIds) {
        if (toRead.count(identifier) != 0) requests.push_back(SubscriberRequest{identifier, nodeId});
    }
    subscriber->setSubscriberRequests(requests);
}

void OPCUAConnection::setValueCallback(std::function<void(ReadResult const&)> callback) {
    subscriber->setValueCallback(std::move(callback));
}

// ServerStatus.State of the Server object (namespace 0).
OpcUa::NodeId const OPCUAConnection::SERVER_STATE = OpcUa::NodeId::numeric(0, 2259);

// A failed Read ends the connection (the driver makes it again): why is
// said once per outage, whatever failed (a server's refusal, an answer
// over the client's limits, a dropped link).
std::vector<ReadResult> OPCUAConnection::readValues(std::set<std::string> const& identifiers) {
    try {
        return readOrAsk(identifiers);
    } catch (std::runtime_error const& error) {
        connectionLog->error(fmt::format("Couldn't read from {}: {}", parameters.url, error.what()));
        throw;
    }
}

std::vector<ReadResult> OPCUAConnection::readOrAsk(std::set<std::string> const& identifiers) {
    if (parameters.readAccess) {
        // The subscription's publishing watches the link, once it has an
        // item; without one (tags written only, or none resolved) nothing
        // would: the server's state is read as on a polled connection.
        bool const monitored = std::ranges::any_of(
            identifiers, [&](std::string const& identifier) { return identifiersToNodeIds.contains(identifier); });
        if (!monitored) reader->readDataType(SERVER_STATE);
        return {};
    }
    std::vector<std::string const*> read;
    std::vector<OpcUa::NodeId const*> nodeIds;
    read.reserve(identifiers.size());
    nodeIds.reserve(identifiers.size());
    for (auto const& identifier : identifiers) {
        auto const found = identifiersToNodeIds.find(identifier);
        if (found == identifiersToNodeIds.end()) continue;
        read.push_back(&identifier);
        nodeIds.push_back(&found->second);
    }
    // Servers refuse a Read without nodes (BadNothingToDo), which would be
    // taken for a failed connection and rebuilt on every poll: tags none of
    // whose identifiers resolve (their namespace is not the server's) are
    // not read, and keep their state. The link is still asked whether it
    // is up, by a Read of the server's state, which every server has: a
    // server gone is noticed and the connection made again, which looks up
    // the namespaces anew. So is a connection whose tags are all written
    // only: it reads nothing otherwise.
    if (nodeIds.empty()) {
        reader->readDataType(SERVER_STATE);
        return {};
    }
    auto values = reader->readValues(nodeIds);
    // Results pair with the nodes by position only: an answer with another
    // count would give tags their neighbours' values. It is refused whole,
    // as a failed Read is.
    if (values.size() != read.size()) throw std::runtime_error("BadUnknownResponse");
    std::vector<ReadResult> results;
    results.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        results.push_back(ReadResult{*read[i], std::move(values[i].value), values[i].state, 0, values[i].type});
    }
    return results;
}

OpcUa::NodeId const& OPCUAConnection::nodeIdOf(std::string const& identifier) const {
    auto const found = identifiersToNodeIds.find(identifier);
    if (found == identifiersToNodeIds.end()) throw std::runtime_error("Unknown variable");
    return found->second;
}

void OPCUAConnection::writeString(std::string const& identifier, std::string const& text) {
    writer->writeString(nodeIdOf(identifier), text);
}

void OPCUAConnection::writeBoolean(std::string const& identifier, bool value, std::int32_t index) {
    writer->writeBoolean(nodeIdOf(identifier), value, index);
}

void OPCUAConnection::writeNumber(std::string const& identifier, double value, std::int32_t index) {
    auto const& nodeId = nodeIdOf(identifier);
    auto const known = dataTypes.find(identifier);
    writer->writeNumber(nodeId, known != dataTypes.end() ? known->second : reader->readDataType(nodeId), value, index);
}

OPCUAConnectionFactory::OPCUAConnectionFactory(std::shared_ptr<IDriverLogger> logger, FunctionsFactory functionsFactory)
    : logger(std::move(logger)), functionsFactory(std::move(functionsFactory)) {
    if (!this->functionsFactory) {
        this->functionsFactory = [] { return std::make_unique<OpcUaFunctions>(); };
    }
}

std::shared_ptr<OPCUAConnectionLogger> OPCUAConnectionFactory::connectionLogOf(std::string const& connectionName) {
    std::lock_guard lock(connectionLogsMutex);
    auto& log = connectionLogs[connectionName];
    if (!log) log = std::make_shared<OPCUAConnectionLogger>(logger);
    return log;
}

std::string OPCUAConnectionFactory::readStringFromParameters(DriverParameters const& parameters, std::string const& key,
                                                             std::string const& fallback) {
    auto const found = parameters.find(key);
    return found == parameters.end() ? fallback : found->second;
}

bool OPCUAConnectionFactory::readBoolFromParameters(DriverParameters const& parameters, std::string const& key,
                                                    bool fallback) {
    auto const found = parameters.find(key);
    if (found == parameters.end() || found->second.empty()) return fallback;
    std::string text = found->second;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true" || text == "1" || text == "yes";
}

std::uint32_t OPCUAConnectionFactory::readNumberFromParameters(DriverParameters const& parameters,
                                                               std::string const& key, std::uint32_t fallback) {
    auto const found = parameters.find(key);
    if (found == parameters.end() || found->second.empty()) return fallback;
    char const* begin = found->second.c_str();
    char* end = nullptr;
    errno = 0;
    double const value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || std::isnan(value)) return fallback;
    if (value <= 0) return 0;
    if (value >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(value);
}

OPCUAConnectionConfigParameters OPCUAConnectionFactory::readConfigParameters(DriverParameters const& service,
                                                                             DriverParameters const& connection) {
    OPCUAConnectionConfigParameters parameters;
    parameters.url = readStringFromParameters(connection, "url", "");
    parameters.generateClientCertificate = readBoolFromParameters(service, "generateClientCertificate", false);
    parameters.costumeClientCertificatePath = readStringFromParameters(service, "costumeClientCertificatePath", "");
    parameters.costumeClientPrivateKeyPath = readStringFromParameters(service, "costumeClientPrivateKeyPath", "");
    parameters.user = readStringFromParameters(connection, "user", "");
    parameters.password = readStringFromParameters(connection, "password", "");
    parameters.readAccess = readBoolFromParameters(connection, "readAccess", false);
    parameters.monitoredSampling = readNumberFromParameters(connection, "monitoredSampling", 0);
    parameters.maxMonitored = readNumberFromParameters(connection, "maxMonitored", 0);
    parameters.writesingle = readBoolFromParameters(connection, "writesingle", true);
    parameters.useClientCertificate = readBoolFromParameters(service, "useClientCertificate", false);
    return parameters;
}

std::unique_ptr<IOPCUAConnection> OPCUAConnectionFactory::build(std::shared_ptr<boost::asio::io_context> ioContext,
                                                                DriverParameters const& serviceParameters,
                                                                DriverParameters const& connectionParameters,
                                                                std::filesystem::path const& dataDirectory,
                                                                std::string const& connectionName, bool logErrors,
                                                                std::shared_ptr<OpcUa::WaitInterrupt const> interrupt) {
    if (connectionParameters.count("url") == 0) {
        logger->error(fmt::format("connection {} doesn't have a valid url parameter", cutForLog(connectionName)));
        throw std::runtime_error("url parameter is missing");
    }
    auto parameters = readConfigParameters(serviceParameters, connectionParameters);
    auto client = std::make_shared<OpcUa::OpcUaClient>();
    client->interruptWith(std::move(interrupt));
    std::unique_ptr<IOPCUAArrayValueWriter> arrayWriter;
    if (parameters.writesingle) {
        arrayWriter = std::make_unique<OPCUASingleArrayValueWriter>(client, functionsFactory());
    } else {
        arrayWriter = std::make_unique<OPCUAAllArrayValueWriter>(client, functionsFactory());
    }
    auto connectionLog = connectionLogOf(connectionName);
    std::unique_ptr<IOPCUAConnectionConfigurator> configurator;
    if (parameters.useClientCertificate) {
        configurator =
            std::make_unique<OPCUAConnectionEncryptionConfigurator>(connectionLog, parameters, dataDirectory);
    } else if (!parameters.user.empty()) {
        configurator = std::make_unique<OPCUAConnectionDefaultConfigurator>(connectionLog, dataDirectory);
    } else {
        configurator = std::make_unique<OPCUAConnectionDefaultConfigurator>();
    }
    auto opcuaClient = std::make_unique<OPCUAConnection>(
        parameters, client, logger, connectionLog, std::move(configurator),
        std::make_unique<OPCUAConnectionReader>(client, logger, functionsFactory()),
        std::make_unique<OPCUAConnectionWriter>(client, std::move(arrayWriter), functionsFactory()),
        std::make_unique<OPCUASubscriber>(client, logger, parameters, functionsFactory(), ioContext),
        std::make_unique<OPCUAConnectionAsyncLoop>(client, ioContext,
                                                   std::shared_ptr<IOpcUaFunctions>(functionsFactory())),
        functionsFactory());
    opcuaClient->connect(logErrors);
    return opcuaClient;
}

}  // namespace OstrelIot::DriverOpcua
