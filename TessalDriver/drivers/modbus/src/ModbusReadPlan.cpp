#include "ModbusReadPlan.hpp"

#include <fmt/format.h>

#include "ostrel/core/LogText.hpp"
#include "ostrel/core/NumberText.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

namespace OstrelIot::DriverModbus {

namespace {

constexpr std::int32_t OFFSET_WINDOW = 0x3000;
constexpr std::int64_t LAST_ADDRESS = 0xFFFF;

// The most bits one read of coils or discrete inputs may ask for.
constexpr std::int64_t MAX_BITS_PER_READ = 2000;
// The highest bit address: it counts on into the registers that follow.
constexpr std::int64_t LAST_BIT_ADDRESS = (LAST_ADDRESS + 1) * 16 - 1;

struct NumberRange {
    std::int64_t lowest;
    std::int64_t highest;
};

// The numbers a tag parameter may hold. An unknown key takes any 32-bit
// number.
NumberRange rangeOf(std::string const& key) {
    if (key == "Address") return {0, LAST_ADDRESS};
    if (key == "Modbus Objekt") return {0, static_cast<std::int64_t>(ModbusObject::HoldingRegistersOffset)};
    if (key == "Datentype") return {0, static_cast<std::int64_t>(DataType::Float64)};
    if (key == "Encoding") return {1, 2};
    if (key == "Bit Adresse") return {0, LAST_BIT_ADDRESS};
    return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
}

// How many registers (or bits, for coils and discrete inputs) a read of the
// tag covers from its address: what the client asks the device for.
std::int64_t readExtent(DriverTagDefinition const& definition, ModbusObject object, std::int32_t size) {
    std::int64_t const elements = std::max<std::int64_t>(definition.arraySize, 1);
    switch (definition.type) {
        case TagType::Boolean: {
            if (object == ModbusObject::Coils || object == ModbusObject::DiscreteInputs) return elements;
            std::int64_t const bitAddress = intParameter(definition, "Bit Adresse");
            return (elements + bitAddress + 15) / 16;
        }
        case TagType::String: {
            bool const utf16 = static_cast<Encoding>(intParameter(definition, "Encoding")) == Encoding::Utf16;
            return utf16 ? elements : (elements + 1) / 2;
        }
        default: return size;
    }
}

// Why one request cannot read the tag: a tag is read by one request, so
// that its elements are of one moment; a larger one is refused alone.
std::optional<std::string> tooLargeForOneRead(DriverTagDefinition const& definition, ModbusObject object,
                                              std::int64_t extent) {
    bool const bits = definition.type == TagType::Boolean &&
                      (object == ModbusObject::Coils || object == ModbusObject::DiscreteInputs);
    std::int64_t const limit = bits ? MAX_BITS_PER_READ : MAX_REGISTERS_PER_READ;
    if (extent <= limit) return std::nullopt;
    return fmt::format("Illegal variable size! It takes {} {}, one request reads at most {}", extent,
                       bits ? "bits" : "registers", limit);
}

// The registers of a numeric tag, refused before the element count could
// overflow the count of registers.
std::int32_t numericSize(DriverTagDefinition const& definition) {
    if (definition.arraySize > 4 * MAX_REGISTERS_PER_READ) {
        throw std::length_error(fmt::format("Illegal variable size! {} elements take more than the {} registers "
                                            "one request reads",
                                            definition.arraySize, MAX_REGISTERS_PER_READ));
    }
    return calcSize(definition);
}

}  // namespace

std::int32_t intParameter(DriverTagDefinition const& definition, std::string const& key) {
    auto const found = definition.parameters.find(key);
    if (found == definition.parameters.end()) {
        throw std::invalid_argument(fmt::format("\"{}\" is missing", key));
    }
    auto const range = rangeOf(key);
    auto const number = parseWholeDecimal(found->second);
    if (!number || *number < range.lowest || *number > range.highest) {
        throw std::invalid_argument(fmt::format("\"{}\" {} is not a whole number from {} to {}", key,
                                                quotedForLog(found->second), range.lowest, range.highest));
    }
    return static_cast<std::int32_t>(*number);
}

std::optional<std::string> writeAddressFault(DriverTagDefinition const& definition) {
    auto const object = static_cast<ModbusObject>(intParameter(definition, "Modbus Objekt"));
    std::int64_t address = intParameter(definition, "Address");
    if (object == ModbusObject::HoldingRegistersOffset) address += OFFSET_WINDOW;
    auto const size = definition.type == TagType::Numeric ? numericSize(definition) : calcSize(definition);
    auto const extent = readExtent(definition, object, size);
    if (address + extent - 1 <= LAST_ADDRESS) return std::nullopt;
    return fmt::format("Modbus address {} with {} items is outside 0 to 65535", address, extent);
}

std::int32_t calcSize(DriverTagDefinition const& definition) {
    if (!definition.parameters.contains("Datentype")) {
        return 1;
    }
    return dataTypeWordLength(static_cast<DataType>(intParameter(definition, "Datentype")), definition.arraySize);
}

std::int32_t calcEndAddress(DriverTagDefinition const& definition, std::string const& key) {
    return intParameter(definition, key) + calcSize(definition) - 1;
}

void addWagoOffset(std::int32_t& address, IOType ioType, bool wago) {
    if (ioType != IOType::BiDir || !wago) {
        return;
    }
    if (address >= 0 && address <= 0xFF) {
        address += 0x200;
    } else if (address >= 0x600 && address - 0x600 < 23805) {
        address += 0x1000;
    }
}

PlannedAddresses plannedAddresses(DriverTagDefinition const& definition, ClientWagoLookup const& clientWago) {
    std::int32_t const address = intParameter(definition, "Address");
    auto const object = static_cast<ModbusObject>(intParameter(definition, "Modbus Objekt"));
    PlannedAddresses addresses{address, address};
    if (auto const wago = clientWago(definition.parameters.at("Connection"))) {
        if (object == ModbusObject::HoldingRegistersOffset) {
            addresses.read += OFFSET_WINDOW;
            addresses.write += OFFSET_WINDOW;
        } else {
            addWagoOffset(addresses.read, definition.ioType, *wago);
        }
    }
    return addresses;
}

namespace {

// How a tag is read, or why the driver cannot read or write it; an Output
// tag is checked and not read.
struct TagPlanning {
    std::optional<std::string> refusal;
    bool read = false;
    PlannedTag tag;
    ModbusObject object{};
};

TagPlanning planTag(DriverTagDefinition const& definition, ClientWagoLookup const& clientWago) {
    TagPlanning planned;
    auto& tag = planned.tag;
    if (!definition.parameters.contains("Connection")) {
        planned.refusal = "\"Connection\" is missing";
        return planned;
    }
    try {
        // Every tag's addresses are checked, also those of tags only written.
        auto const addresses = plannedAddresses(definition, clientWago);
        planned.object = static_cast<ModbusObject>(intParameter(definition, "Modbus Objekt"));
        if (definition.ioType == IOType::Output) return planned;
        tag.definition = &definition;
        tag.readAddress = addresses.read;
        tag.elements = definition.arraySize;
        tag.size = definition.type == TagType::Numeric ? numericSize(definition) : calcSize(definition);
        auto const extent = readExtent(definition, planned.object, tag.size);
        if (addresses.read < 0 || addresses.read + extent - 1 > LAST_ADDRESS) {
            planned.refusal =
                fmt::format("Modbus address {} with {} items is outside 0 to 65535", addresses.read, extent);
            return planned;
        }
        if (auto tooLarge = tooLargeForOneRead(definition, planned.object, extent)) {
            planned.refusal = std::move(*tooLarge);
            return planned;
        }
        if (definition.parameters.contains("Datentype")) {
            tag.dataType = static_cast<DataType>(intParameter(definition, "Datentype"));
        }
    } catch (std::exception const& error) {
        planned.refusal = error.what();
        return planned;
    }
    planned.read = true;
    return planned;
}

}  // namespace

std::optional<std::string> definitionRefusal(DriverTagDefinition const& definition) {
    return planTag(definition, [](std::string const&) { return std::optional<bool>(); }).refusal;
}

ReadPlan buildReadPlan(DriverTagDefinitionIndex const& definitions, ClientWagoLookup const& clientWago,
                       std::vector<RefusedTag>* refused) {
    if (refused != nullptr) refused->clear();
    // Groups are formed from the addresses that are actually read: a group
    // never spans more than one request may carry, whatever offsets its tags
    // get.
    ReadPlan plan;
    auto const refuse = [refused](DriverTagDefinition const& definition, std::string reason) {
        if (refused != nullptr) refused->push_back(RefusedTag{&definition, std::move(reason)});
    };
    for (auto const& [id, definition] : definitions) {
        // A definition the driver cannot read is left out alone, with its
        // reason: the tags beside it are planned and read as ever.
        auto planned = planTag(definition, clientWago);
        if (planned.refusal) {
            refuse(definition, std::move(*planned.refusal));
            continue;
        }
        if (!planned.read) continue;  // written, never read
        auto const& tag = planned.tag;
        auto const object = planned.object;
        auto const* const connection = &definition.parameters.at("Connection");
        auto& groups = plan[*connection][definition.type][object];
        if (groups.empty()) {
            groups.emplace_back();
        }
        groups.front().definitions.push_back(tag);
    }

    for (auto& [connection, kinds] : plan) {
        for (auto& [kind, objects] : kinds) {
            for (auto& [object, groups] : objects) {
                auto tags = std::move(groups.front().definitions);
                std::stable_sort(tags.begin(), tags.end(), [](PlannedTag const& a, PlannedTag const& b) {
                    return a.readAddress < b.readAddress;
                });
                groups.assign(1, GroupedTagDefinitions{});
                std::int32_t start = tags.front().readAddress;
                for (auto const& tag : tags) {
                    std::int32_t const end = tag.readAddress + tag.size - 1;
                    if (end - start > MAX_REGISTERS_PER_READ - 1) {
                        groups.emplace_back();
                        start = tag.readAddress;
                    }
                    groups.back().definitions.push_back(tag);
                }
                for (auto& group : groups) {
                    group.minReadAddress = group.definitions.front().readAddress;
                    group.maxReadAddress = group.minReadAddress;
                    for (auto const& tag : group.definitions) {
                        group.maxReadAddress = std::max(group.maxReadAddress, tag.readAddress + tag.size - 1);
                    }
                }
            }
        }
    }
    return plan;
}

}  // namespace OstrelIot::DriverModbus
