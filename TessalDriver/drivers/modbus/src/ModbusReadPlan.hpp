#pragma once

#include "ostrel/driver/DriverTagDefinitionList.hpp"
#include "ostrel/driver/PollDriver.hpp"
#include "DriverSideTypes.hpp"
#include "ModbusTypes.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OstrelIot::DriverModbus {

// One tag of a read group, with what every poll needs of it already parsed.
struct PlannedTag {
    DriverTagDefinition const* definition = nullptr;
    // The tag's entry in the driver's change filter; the driver fills it in
    // once the plan is built.
    PollDriver::TagSlot slot;
    std::int32_t readAddress = 0;
    // Numeric tags only: the element layout, the element count (the
    // definition's arraySize) and the register count.
    DataType dataType = DataType::UInt16;
    std::int32_t elements = 1;
    std::int32_t size = 1;
};

// One request's worth of tags: the tags in ascending read address and the
// span of registers they cover.
struct GroupedTagDefinitions {
    std::vector<PlannedTag> definitions;
    std::int32_t minReadAddress = 0;
    std::int32_t maxReadAddress = 0;
    // The registers of the last successful read of the group.
    std::vector<std::uint16_t> lastWords;
};

using ObjectPlan = std::map<ModbusObject, std::vector<GroupedTagDefinitions>>;
using KindPlan = std::map<TagType, ObjectPlan>;
// Connection name -> tag kind -> Modbus object -> groups.
using ReadPlan = std::map<std::string, KindPlan>;

// The most registers one read request may ask for.
constexpr std::int32_t MAX_REGISTERS_PER_READ = 125;

// A number parameter of a tag: a whole decimal number and nothing else, in
// the range of its key ("Address" 0 to 65535, "Modbus Objekt" 0 to 4,
// "Datentype" 0 to 9, "Encoding" 1 or 2, "Bit Adresse" 0 to the last bit of
// the address space). Fails with std::invalid_argument naming the key, the
// text and the range, or saying the key is missing.
std::int32_t intParameter(DriverTagDefinition const& definition, std::string const& key);
// Why no write of the tag can reach its device: its registers or bits, from
// the address a write goes to (object 4 in its window), do not lie within
// the protocol's 0 to 65535, as its read is refused for. Fails as
// intParameter does.
std::optional<std::string> writeAddressFault(DriverTagDefinition const& definition);
// The registers a tag occupies: 1 without "Datentype".
std::int32_t calcSize(DriverTagDefinition const& definition);
// The last register of a tag that begins at the number under `key`.
std::int32_t calcEndAddress(DriverTagDefinition const& definition, std::string const& key);
// Wago couplers show their process image of BiDir tags at shifted addresses.
void addWagoOffset(std::int32_t& address, IOType ioType, bool wago);

// Whether a connection has a client and, if so, whether it is a Wago
// coupler. The address offsets apply only to connections with a client.
using ClientWagoLookup = std::function<std::optional<bool>(std::string const& connectionName)>;

// Where a tag is read and written: its "Address", shifted for connections
// with a client (Wago couplers' BiDir image, the holding register offset
// window). Kept in the plan and worked out again for a write, never written
// into the definition: the definitions' parameters are shared with every
// other holder of the definition list. Fails as buildReadPlan does on a
// tag without "Connection", "Modbus Objekt" or "Address".
struct PlannedAddresses {
    std::int32_t read = 0;
    std::int32_t write = 0;
};
PlannedAddresses plannedAddresses(DriverTagDefinition const& definition, ClientWagoLookup const& clientWago);

// A tag left out of the plan, and why.
struct RefusedTag {
    DriverTagDefinition const* definition = nullptr;
    std::string reason;
};

// Groups every tag that is read (all but Output tags) by connection, kind
// and object into runs of at most 125 registers of read addresses.
//
// A tag the driver cannot read is left out alone and listed in `refused`
// when given, with the reason: a missing "Connection", a number parameter
// that is not a whole number in its range, registers or bits outside the
// protocol's addresses 0 to 65535, or more than one request reads (125
// registers, 2000 bits: "Illegal variable size!"). A tag is read by one
// request, so that its elements are of one moment. In a group, such a tag
// would make the device refuse the request of every tag beside it; failing
// the plan would leave every tag of the driver unread.
//
// The plan refers to the definitions: it is valid until they are replaced.
// Why buildReadPlan leaves the tag out, as its definition alone tells:
// without any connection's address offsets, which only raise an address,
// so a tag refused here is refused with them too. Nothing when it would be
// planned (or, for an Output tag, written).
std::optional<std::string> definitionRefusal(DriverTagDefinition const& definition);

ReadPlan buildReadPlan(DriverTagDefinitionIndex const& definitions, ClientWagoLookup const& clientWago,
                       std::vector<RefusedTag>* refused = nullptr);

}  // namespace OstrelIot::DriverModbus
