#pragma once

#include "OPCUAConnection.hpp"
#include "ostrel/driver/ConnectionThread.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "ostrel/driver/ValueHandOver.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace OstrelIot::DriverOpcua {

// One OPC UA client per connection; tags name their connection with
// "Server" and their variable with "Identifier". A connection polls its
// tags with one Read per cycle, or with "readAccess" subscribes to them.
//
// Each connection's client lives on a thread of its own
// (ConnectionThread): connects, reads, writes and the Publish loop run
// there, and their outcomes come back to the driver thread as posted steps.
// The driver thread never waits on a server. The maps below are the driver
// thread's and have no lock; what a connection's thread uses is copied to
// it or lives in its Link.
class OpcuaDriver : public PollDriver {
public:
    explicit OpcuaDriver(std::shared_ptr<IDriverLogger> logger);
    ~OpcuaDriver() override;

    std::string name() override { return "driver-opcua"; }
    std::string version() override { return "1.0.0"; }
    std::string connectionParameterName() override { return "Server"; }

    // Subscribed values waiting for a held driver thread hold at most about
    // this many bytes per connection: past it only the newest value of each
    // monitored item is kept.
    static constexpr std::size_t HAND_OVER_BYTES = 4 * 1024 * 1024;

    void setClientFactory(std::unique_ptr<IOPCUAConnectionFactory> factory) { clientFactory = std::move(factory); }
    void handleConnectionClosed(std::string const& connectionName);
    void handleNewValue(ReadResult const& result, std::string const& connectionName);
    static bool tagDefHasValidParameters(DriverTagDefinition const& definition);
    // A number the node's type cannot hold ("70000 is outside 0 to 65535"),
    // as the write would refuse it, once the type is known: from the values
    // of a node that is read, from its DataType attribute, read when its
    // connection is made or its tags registered, for a node that is only
    // written (Output tags). A node whose type is not known yet is left to
    // the write, which reads its type first.
    std::optional<std::string> refusedWrite(DriverTagDefinition const& definition, ::TagValue const& value,
                                            std::int32_t index) const override;
    DeviceNumber deviceNumber(DriverTagDefinition const& definition, std::int32_t index) const override;
    // Its connectAsync links to the device of each connection.
    bool linksPerConnection() const override { return true; }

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
        ::TagType type = ::TagType::Numeric;
        // The type of the node's last value, as `nodeTypes` has it (kept on
        // the first reader of an identifier): only a change takes the lock.
        mutable OpcUa::BuiltinType nodeType = OpcUa::BuiltinType::Null;
        // The tag's elements: an answer must give each of them a value.
        std::size_t elements = 1;
    };
    using Identifiers = std::shared_ptr<std::set<std::string> const>;

    // One connection: its thread, the client on it, and what the driver
    // thread knows of it.
    struct Link {
        std::unique_ptr<ConnectionThread> thread;
        // Ends the waits of the link's clients, from the stopping thread.
        std::shared_ptr<OpcUa::WaitInterrupt> interrupt = std::make_shared<OpcUa::WaitInterrupt>();
        // The connection's thread only.
        std::unique_ptr<IOPCUAConnection> client;
        std::uint64_t clientNumber = 0;
        // Values reported by subscriptions, collected on the connection's
        // thread and handed to the driver thread as one step per batch; by
        // the item's client handle, so that a server that publishes faster
        // than a held driver thread takes costs one value per item.
        ValueHandOver<std::uint32_t, ReadResult> values{HAND_OVER_BYTES};
        // The driver thread only: the client of the current attempt, whether
        // it is connected, and whether a Read of it is under way (a poll
        // skips a connection whose last Read has not come back).
        std::uint64_t number = 0;
        bool connected = false;
        bool reading = false;
    };

    std::shared_ptr<Link> const& linkOf(std::string const& connectionName);
    // Both identifier sets of a connection, empty ones when it has no tags.
    std::pair<Identifiers, Identifiers> identifiersOf(std::string const& connectionName) const;
    void reportValue(std::shared_ptr<Link> const& link, std::string const& connectionName, std::uint64_t number,
                     ReadResult const& result);
    void takeValues(std::weak_ptr<Link> const& weakLink, std::string const& connectionName, std::uint64_t number);
    void closeLinks();

    std::map<std::string, std::shared_ptr<Link>> links;
    std::uint64_t clientsBuilt = 0;
    std::map<std::string, std::set<std::string>> clientIdsToReadWriteIdentifiers;
    std::map<std::string, std::set<std::string>> clientIdsToReadIdentifiers;
    // The same sets as shared constant snapshots, handed to the connection
    // threads without a copy per poll.
    std::map<std::string, Identifiers> readWriteSnapshots;
    std::map<std::string, Identifiers> readSnapshots;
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
    void forgetNodeTypes();
    void rememberNodeTypes(std::weak_ptr<Link> const& weakLink, std::string const& connectionName, std::uint64_t number,
                           std::vector<std::pair<std::string, OpcUa::BuiltinType>> const& types);
    // A value of another kind than its tag's (a text for a Numeric tag):
    // the tag shows the error with the zero value of its kind, and the
    // connection's budget of lines says so.
    void reportValueOfAnotherKind(TagReader const& reader, ReadResult const& result, std::string const& connectionName);

    std::map<std::string, ConnectionReaders> identifiersToTagDefIds;
    // The type of each node by connection and identifier, for the writers'
    // question (refusedWrite) on their own threads: set on the driver thread
    // when a value of another type comes, or when a connection tells the
    // types of its nodes that are written only; emptied with the readers. Holds the registered tags' identifiers at most.
    // The node's type as `nodeTypes` has it; Null when not known.
    OpcUa::BuiltinType knownNodeType(DriverTagDefinition const& definition) const;
    mutable std::mutex nodeTypesMutex;
    std::map<std::pair<std::string, std::string>, OpcUa::BuiltinType, std::less<>> nodeTypes;
    // The driver thread only: the last batch of subscribed values, whose
    // storage takes the next.
    std::vector<ValueHandOver<std::uint32_t, ReadResult>::Entry> takenValues;
    // Shared by the connection threads; the factory guards what it keeps.
    std::shared_ptr<IOPCUAConnectionFactory> clientFactory;
};

}  // namespace OstrelIot::DriverOpcua
