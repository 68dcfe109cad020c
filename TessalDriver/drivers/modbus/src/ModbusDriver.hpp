#pragma once

#include "ostrel/driver/PollDriver.hpp"
#include "ILibmodbusFunctions.hpp"
#include "ModbusClient.hpp"
#include "ModbusReadPlan.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace OstrelIot::DriverModbus {

// The Modbus TCP and RTU master: one client per connection (one device, one
// unit id), numeric tags read in groups of at most 125 registers, Boolean and
// String tags one request each, writes of single tag elements.
//
// Everything runs on the driver thread; clients, plan and contexts have no
// lock.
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

    // The plan points into the definitions: it goes with them in the same
    // step on the driver thread, so no poll can read through a stale plan.
    void addTagDefinitions(DriverTagDefinitionList definitions) override;
    void stop() override;

protected:
    bool connectAsync(std::string const& connectionName, DriverParameters parameters, bool logErrors) override;
    void readAsync() override;
    bool writeAsync(std::string const& tagId, TagValue const& value, std::int32_t index) override;
    void stopAsync() override;
    void onTagDefinitionsRegistered() override;
    void onConnectionsAdded() override;

private:
    void startTCPClient(DriverParameters const& parameters, ModbusClient& client);
    void startRTUClient(DriverParameters const& parameters, ModbusClient& client);
    ModbusClient buildModbusClient(DriverParameters const& parameters);
    // Reports a failed request of a tag: state -2 with the zero value of its
    // kind (every element of an array tag).
    void onTagError(DriverTagDefinition const& definition, std::int32_t index);
    void reportReadError(PlannedTag const& tag, std::exception const& error);
    void readNumbersOptimized(ModbusClient& client, ObjectPlan& plan);
    void readUnoptimized(ModbusClient& client, ObjectPlan const& plan);
    void writeElement(ModbusClient& client, DriverTagDefinition const& definition, std::int32_t address,
                      TagValue const& value, std::int32_t index);
    // For the address offsets: whether the connection has a client and, if
    // so, whether it is a Wago coupler.
    std::optional<bool> clientWago(std::string const& connectionName) const;
    void rebuildPlan();
    void refreshPlanIfStale();
    // Sends the writes queued since the last request, so that a write goes
    // out next on the link instead of after the cycle. Ends the cycle (throws
    // CycleEnded) when a write changed the clients or the plan the cycle
    // reads through.
    void sendWritesBetweenReads();

    FunctionsFactory functionsFactory;
    std::map<std::string, ModbusClient> clients;
    ReadPlan groups;
    // The last registration was planned without error: a new client's
    // address offsets call for planning again.
    bool planned = false;
    // A client was made since the plan was built; its offsets are applied
    // before the next read or write.
    bool planStale = false;
    // Counts changes of the clients and the plan, so that a read cycle sees
    // that a write it let through replaced what it is iterating over.
    std::uint64_t readTargetsChanged = 0;
};

}  // namespace OstrelIot::DriverModbus
