#pragma once

#include "ostrel/driver/ConnectionThread.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "ILibmodbusFunctions.hpp"
#include "ModbusClient.hpp"
#include "ModbusReadPlan.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

namespace OstrelIot::DriverModbus {

// The Modbus TCP and RTU master: one client per connection (one device, one
// unit id), numeric tags read in groups of at most 125 registers, Boolean and
// String tags one request each, writes of single tag elements.
//
// Each connection's client lives on a thread of its own (ConnectionThread):
// its connects, reads and writes block there, each request for at most the
// connection's response time-out, and their outcomes come back to the
// driver thread as posted steps. The units of one serial line share its
// thread: the line carries one request at a time. A slow device holds only its own
// connection; the driver thread plans, polls and decodes, and never waits on
// a device. The plan, the maps and the decoding are the driver thread's and
// have no lock; a connection's thread gets what it needs as copies (the
// requests of a cycle, the registers of a write).
class ModbusDriver : public PollDriver {
public:
    using FunctionsFactory = std::function<std::shared_ptr<ILibmodbusFunctions>()>;

    explicit ModbusDriver(std::shared_ptr<IDriverLogger> logger);
    // Test seam: the library calls of every client go through the factory's
    // functions.
    ModbusDriver(std::shared_ptr<IDriverLogger> logger, FunctionsFactory functionsFactory);
    ~ModbusDriver() override;

    std::string name() override { return "driver-modbus"; }
    std::string version() override { return "1.0.0"; }

    // Interrupts every request waiting on a device and ends the connections'
    // threads: the stop does not wait for a device's answer.
    void stop() override;

    // A Boolean tag on discrete inputs or input register bits is read-only;
    // a number its "Datentype" cannot hold is refused with the value and
    // the range, as the write itself would be.
    std::optional<std::string> refusedWrite(DriverTagDefinition const& definition, TagValue const& value,
                                            std::int32_t index) const override;
    DeviceNumber deviceNumber(DriverTagDefinition const& definition, std::int32_t index) const override;
    // What the read plan refuses the tag alone for (definitionRefusal). Not
    // known here: whether its "Connection" names a connection of the
    // driver, and the offsets of a connection's coupler.
    std::optional<std::string> refusedDefinition(DriverTagDefinition const& definition) const override;
    // Its connectAsync links to the device of each connection.
    bool linksPerConnection() const override { return true; }

protected:
    // The plan points into the definitions: it goes with them in the same
    // step on the driver thread, so no poll can read through a stale plan.
    void onTagDefinitionsReplaced() override { clearPlan(); }
    bool connectAsync(std::string const& connectionName, DriverParameters parameters, bool logErrors) override;
    void readAsync() override;
    bool writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) override;
    void stopAsync() override;
    void onTagDefinitionsRegistered() override;
    void onConnectionsAdded() override;

private:
    struct Link;
    // One read request of a cycle, made by the connection's thread: values
    // only, no reference into the definitions, which the driver thread may
    // replace meanwhile.
    struct ReadRequest {
        enum class Kind { Registers, Boolean, String };
        Kind kind = Kind::Registers;
        ModbusObject object = ModbusObject::HoldingRegisters;
        std::int32_t address = 0;
        // Registers, Boolean elements or text length.
        std::int32_t count = 0;
        std::int32_t bitAddress = 0;
        Encoding encoding = Encoding::Windows1252;
        // A tag parameter that is no number: answered with it, no request.
        std::optional<std::string> invalid;
    };
    struct ReadAnswer {
        std::vector<std::uint16_t> words;
        TagValue value;
        std::optional<std::string> error;
        // The device refused the request's addresses (AddressRefusedException).
        bool addressRefused = false;
        // When the answer came, in ms since the epoch: one clock reading per
        // request instead of one per changed value.
        std::int64_t at = 0;
    };
    // One poll of one connection, carried from step to step on its thread.
    struct ReadCycle {
        std::string connectionName;
        std::weak_ptr<Link> link;
        std::shared_ptr<std::vector<ReadRequest> const> requests;
        std::vector<ReadAnswer> answers;
        std::uint64_t attempt = 0;
        std::uint64_t plan = 0;
        // The link broke: why.
        std::optional<std::string> lost;
    };
    // The requests of one connection's poll and, in the same order, what
    // each answers for: a group of numeric tags, or one tag.
    struct ConnectionReads {
        std::shared_ptr<std::vector<ReadRequest> const> requests;
        std::vector<GroupedTagDefinitions*> groups;
        std::vector<PlannedTag const*> tags;
    };
    // Where a connection is reached, read on the driver thread from its
    // parameters so that a setting that is no number is said at once.
    struct ConnectTarget {
        int unitId = 0;
        bool swapBytes = false;
        bool swapBytesInt8 = false;
        bool swapWords = false;
        bool wago = false;
        std::optional<std::string> host;
        int port = 0;
        std::optional<std::string> device;
        int baudRate = 0;
        char parity = 'N';
        int dataBits = 8;
        int stopBits = 1;
    };
    // One connection: its thread, the client on it, and what the driver
    // thread knows of it.
    struct Link {
        // Shared by the connections of one serial line.
        std::shared_ptr<ConnectionThread> thread;
        std::string line;
        std::shared_ptr<ILibmodbusFunctions> functions;
        // The connection's thread only: the client of the current attempt.
        std::optional<ModbusClient> client;
        std::uint64_t clientAttempt = 0;
        // The client's context, for interrupt() from the stopping thread;
        // the mutex keeps it from being released while it is shut down.
        std::mutex contextMutex;
        ModbusContext context;
        // The driver thread only.
        std::uint64_t attempt = 0;
        bool connected = false;
        // The attempt's connect is under way on the link's thread.
        bool connecting = false;
        // A cycle of this link is under way: a poll leaves the link out.
        bool reading = false;
        bool wago = false;
        RegisterLayout layout;

        // Connection thread: the client goes, its link closed.
        void dropClient();
        // Any thread: a request waiting on the link returns at once.
        void interrupt();
    };
    enum class WriteOutcome { Written, Refused, Lost, NotConnected, Failed };
    using Write = std::function<void(ModbusClient&)>;

    ConnectTarget readConnectTarget(DriverParameters const& parameters) const;
    // The link of a connection on the given line ("tcp <name>" or "line
    // <device>"); a link on another line is retired first.
    std::shared_ptr<Link> const& linkOf(std::string const& connectionName, std::string const& line);
    void retire(std::map<std::string, std::shared_ptr<Link>>::iterator link);
    void connectOutcome(std::weak_ptr<Link> const& weakLink, std::uint64_t attempt, bool success,
                        std::function<void(bool)> const& done);
    void readStep(Link& link, std::shared_ptr<ReadCycle> const& cycle);
    static void request(ModbusClient& client, ReadRequest const& request, ReadAnswer& answer);
    void readEnded(ReadCycle& cycle);
    void applyGroup(std::string const& connectionName, ReadRequest const& request, GroupedTagDefinitions& group,
                    RegisterLayout const& layout, ReadAnswer& answer);
    // The groups a device refused as a whole are planned as one group per
    // tag (see splitGroups).
    void splitRefusedGroups();
    void applyTag(PlannedTag const& tag, ReadAnswer const& answer);
    void linkLost(std::string const& connectionName, Link& link);
    Write makeWrite(DriverTagDefinition const& definition, std::int32_t address, TagValue const& value,
                    std::int32_t index) const;
    void sendWrite(std::string const& connectionName, std::shared_ptr<Link> const& link, std::string const& tagId,
                   Write write, std::function<void(bool)> done, bool retried);
    void writeEnded(std::weak_ptr<Link> const& weakLink, std::string const& connectionName, std::string const& tagId,
                    Write const& write, std::uint64_t attempt, std::function<void(bool)> const& done, bool retried,
                    WriteOutcome outcome, std::string const& text);
    // Reports a failed request of a tag: state -2 with the zero value of its
    // kind (every element of an array tag).
    void onTagError(DriverTagDefinition const& definition, std::int32_t index);
    void reportReadError(PlannedTag const& tag, std::string const& error);
    // For the address offsets: whether the connection has a client and, if
    // so, whether it is a Wago coupler.
    std::optional<bool> clientWago(std::string const& connectionName) const;
    void rebuildPlan();
    void refreshPlanIfStale();
    void clearPlan();
    void closeLinks();

    FunctionsFactory functionsFactory;
    std::map<std::string, std::shared_ptr<Link>> links;
    // The thread of each line in use.
    std::map<std::string, std::shared_ptr<ConnectionThread>> lines;
    // Links of connections no longer configured: their threads' work refers
    // to them. Let go once their thread has ended, and at the stop.
    std::vector<std::shared_ptr<Link>> retired;
    std::uint64_t attempts = 0;
    ReadPlan groups;
    std::map<std::string, ConnectionReads> reads;
    // Counts the plans: a cycle's answers are applied only to the plan it
    // was made from.
    std::uint64_t planNumber = 0;
    // Groups of numeric tags (connection, object, first and last register)
    // whose read the device refused with an exception about its addresses:
    // a device with gaps between the tags' registers. Their tags are read
    // one by one from then on; kept while the plan has such a group, so at
    // most one entry a group.
    std::set<std::tuple<std::string, int, std::int32_t, std::int32_t>> splitGroups;
    // The tags the last planning left out, so that each is said once.
    std::set<std::string> refusedTags;
    // The last registration was planned without error: a new client's
    // address offsets call for planning again.
    bool planned = false;
    // A client was made since the plan was built; its offsets are applied
    // before the next read or write.
    bool planStale = false;
};

}  // namespace OstrelIot::DriverModbus
