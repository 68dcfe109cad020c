#pragma once

#include "ostrel/driver/DriverTagDefinitionList.hpp"
#include "ostrel/driver/DriverWrite.hpp"
#include "ostrel/driver/TagUpdatedMessage.hpp"
#include "ostrel/driver/TagValue.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using DriverParameters = std::map<std::string, std::string>;
// Connection name to that connection's parameters.
using DriverConnections = std::map<std::string, DriverParameters>;
using TagUpdatedListener = std::function<void(TagUpdatedMessage)>;

// Everything the driver service sees of a driver.
class IDriver {
public:
    virtual ~IDriver() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual std::string version() = 0;
    virtual std::string name() = 0;
    virtual void setParameters(DriverParameters parameters) = 0;
    // The driver keeps a share of the list, not a copy.
    virtual void addTagDefinitions(DriverTagDefinitionList definitions) = 0;
    virtual void addConnections(DriverConnections const& connections) = 0;
    virtual void registerTagDefinitions(std::vector<std::string> const& tagIds) = 0;
    virtual void setTagUpdatedListener(TagUpdatedListener listener) = 0;
    virtual void setDataDirectory(std::filesystem::path const& directory) = 0;
    // One order of writes, taken whole or refused whole (false: its queue
    // of writes is full); each writer's writes reach the device in their
    // order.
    virtual bool write(std::vector<DriverWrite> order) = 0;
    // Why the driver will not write `value` (in the device's units, of the
    // tag's kind) to element `index` of the tag, as its definition alone
    // tells: "is read-only" for a tag it never writes, a value its device
    // type cannot hold ("70000 is outside -32768 to 32767"). Nothing when
    // it would try. The service asks before it queues a write, on the
    // writer's thread and under its own lock: this reads the arguments and
    // nothing that the driver's thread changes. A refusal that needs the
    // device (a node's type, a data point's) stays with the write itself.
    virtual std::optional<std::string> refusedWrite(DriverTagDefinition const& /*definition*/,
                                                    TagValue const& /*value*/, std::int32_t /*index*/) const {
        return std::nullopt;
    }
    // How element `index` of the tag holds a number on its device, as the
    // driver knows it now without asking the device. Whole: a register of
    // Int16, a node of UInt32; a number written to it goes rounded to the
    // nearest whole one, halves away from zero (narrowRounded, the rule of
    // every driver's integer writes), so 12.7 goes as 13. Single: a 32-bit
    // float; a number goes as the nearest float (narrowToFloat), so
    // 16777217 goes as 16777216 and 1e-50 as 0. The service tells the
    // writer the value sent. Any when the driver cannot tell yet, or the
    // device keeps a double. Asked like refusedWrite, for a write it does
    // not refuse.
    enum class DeviceNumber { Any, Whole, Single };
    virtual DeviceNumber deviceNumber(DriverTagDefinition const& /*definition*/, std::int32_t /*index*/) const {
        return DeviceNumber::Any;
    }
    // Why a write to the tag cannot reach its device now: the driver has
    // not reached its device, or the tag's connection is down. Nothing when
    // the write would be sent. Asked, like refusedWrite, on the writer's
    // thread, for a writer that answers a client: a write is not kept for a
    // later connection, so "written" would not be true. The state may change
    // before the write is sent; the write then fails as before.
    virtual std::optional<std::string> unreachable(DriverTagDefinition const& /*definition*/) { return std::nullopt; }
    // Why the driver will never read or write the tag as defined, as the
    // definition alone tells (the reason its refusal of the tag logs): a
    // parameter that is no whole number in its range, an address outside
    // its protocol's. Nothing when it would try, and for what only its
    // device or its connections can tell. Asked by an editor before the
    // definition is stored, on the editor's thread: this reads the
    // argument and nothing that the driver's thread changes.
    virtual std::optional<std::string> refusedDefinition(DriverTagDefinition const& /*definition*/) const {
        return std::nullopt;
    }
    virtual bool hasImport() = 0;
    virtual std::vector<DriverTagDefinition> import(std::string const& content) = 0;
};
