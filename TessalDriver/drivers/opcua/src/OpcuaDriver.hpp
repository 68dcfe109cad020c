#pragma once

#include "OPCUAClient.hpp"
#include "ostrel/driver/PollDriver.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace OstrelIot::DriverOpcua {

// One OPC UA client per connection; tags name their connection with
// "Server" and their variable with "Identifier". A connection polls its
// tags with one Read per cycle, or with "readAccess" subscribes to them.
//
// Everything runs on the driver thread: the maps have no lock.
class OpcuaDriver : public PollDriver {
public:
    explicit OpcuaDriver(std::shared_ptr<IDriverLogger> logger);
    ~OpcuaDriver() override;

    std::string name() override { return "driver-opcua"; }
    std::string version() override { return "1.0.0"; }
    std::string connectionParameterName() override { return "Server"; }

    void setClientFactory(std::unique_ptr<IOPCUAClientFactory> factory) { clientFactory = std::move(factory); }
    void handleConnectionClosed(std::string const& connectionName);
    void handleNewValue(ReadResult const& result, std::string const& connectionName);
    static bool tagDefHasValidParameters(DriverTagDefinition const& definition);

    std::map<std::string, std::unique_ptr<IOPCUAClient>> const& getClients() const { return clients; }
    std::map<std::string, std::set<std::string>> const& getClientIdsToReadWriteIdentifiers() const {
        return clientIdsToReadWriteIdentifiers;
    }

protected:
    bool connectAsync(std::string const& connectionName, DriverParameters parameters, bool logErrors) override;
    void readAsync() override;
    bool writeAsync(std::string const& tagId, ::TagValue const& value, std::int32_t index) override;
    void onTagDefinitionsRegistered() override;
    void stopAsync() override;

private:
    // A tag that reads an identifier, with its slot in the change filter so
    // that a value reaches it without a lookup by tag id.
    struct TagReader {
        std::string tagId;
        TagSlot slot;
    };
    void writeByType(IOPCUAClient& client, DriverTagDefinition const& definition, ::TagValue const& value,
                     std::int32_t index);

    std::map<std::string, std::unique_ptr<IOPCUAClient>> clients;
    // Counts the clients built; a closed-connection report names the client
    // it came from, so that a report of a replaced client does nothing.
    std::map<std::string, std::uint64_t> clientNumbers;
    std::uint64_t clientsBuilt = 0;
    std::map<std::string, std::set<std::string>> clientIdsToReadWriteIdentifiers;
    std::map<std::string, std::set<std::string>> clientIdsToReadIdentifiers;
    using Readers = std::unordered_map<std::string, std::vector<TagReader>>;
    struct ConnectionReaders {
        // Per identifier: the tags that receive its values (Output tags are
        // written only and are left out).
        Readers byIdentifier;
        // Client handle - 1 → entry of byIdentifier, learnt from the first
        // value of each monitored item and checked against the identifier
        // of every value: a subscribed value finds its tags without hashing
        // its identifier.
        std::vector<Readers::value_type const*> byHandle;
    };
    std::vector<TagReader> const* readersOf(ConnectionReaders& readers, ReadResult const& result);

    std::map<std::string, ConnectionReaders> identifiersToTagDefIds;
    std::unique_ptr<IOPCUAClientFactory> clientFactory;
};

}  // namespace OstrelIot::DriverOpcua
