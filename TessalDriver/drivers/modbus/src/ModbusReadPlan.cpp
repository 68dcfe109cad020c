#include "ModbusReadPlan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace OstrelIot::DriverModbus {

namespace {

constexpr std::int32_t OFFSET_WINDOW = 0x3000;
constexpr std::int64_t LAST_ADDRESS = 0xFFFF;

// How many registers (or bits, for coils and discrete inputs) a read of the
// tag covers from its address: what the client asks the device for.
std::int64_t readExtent(DriverTagDefinition const& definition, ModbusObject object, std::int32_t size) {
    std::int64_t const elements = std::max<std::int64_t>(definition.arraySize, 1);
    switch (definition.type) {
        case TagType::Boolean: {
            if (object == ModbusObject::Coils || object == ModbusObject::DiscreteInputs) return elements;
            auto const bit = definition.parameters.find("Bit Adresse");
            std::int64_t bitAddress = 0;
            // A bit address that is no number fails the tag's own read.
            try {
                if (bit != definition.parameters.end()) bitAddress = std::max(std::stoi(bit->second), 0);
            } catch (std::logic_error const&) {
            }
            return (elements + bitAddress + 15) / 16;
        }
        case TagType::String: {
            auto const encoding = definition.parameters.find("Encoding");
            bool const utf16 = encoding != definition.parameters.end() && encoding->second == "2";
            return utf16 ? elements : (elements + 1) / 2;
        }
        default: return size;
    }
}

}  // namespace

std::int32_t intParameter(DriverTagDefinition const& definition, std::string const& key) {
    return std::stoi(definition.parameters.at(key));
}

std::int32_t calcSize(DriverTagDefinition const& definition) {
    auto const found = definition.parameters.find("Datentype");
    if (found == definition.parameters.end()) {
        return 1;
    }
    return dataTypeWordLength(static_cast<DataType>(std::stoi(found->second)), definition.arraySize);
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

ReadPlan buildReadPlan(DriverTagDefinitionIndex const& definitions, ClientWagoLookup const& clientWago,
                       std::vector<RefusedTag>* refused) {
    if (refused != nullptr) refused->clear();
    // Groups are formed from the addresses that are actually read: a group
    // never spans more than one request may carry, whatever offsets its tags
    // get.
    ReadPlan plan;
    for (auto const& [id, definition] : definitions) {
        // Every tag's addresses are checked, also those of tags only written.
        auto const addresses = plannedAddresses(definition, clientWago);
        auto const& connection = definition.parameters.at("Connection");
        auto const object = static_cast<ModbusObject>(intParameter(definition, "Modbus Objekt"));
        if (definition.ioType == IOType::Output) {
            continue;  // written, never read
        }
        PlannedTag tag;
        tag.definition = &definition;
        tag.readAddress = addresses.read;
        tag.elements = definition.arraySize;
        tag.size = calcSize(definition);
        auto const extent = readExtent(definition, object, tag.size);
        if (addresses.read < 0 || addresses.read + extent - 1 > LAST_ADDRESS) {
            if (refused != nullptr) {
                refused->push_back(RefusedTag{
                    &definition,
                    fmt::format("Modbus address {} with {} items is outside 0 to 65535", addresses.read, extent)});
            }
            continue;
        }
        if (definition.parameters.contains("Datentype")) {
            tag.dataType = static_cast<DataType>(intParameter(definition, "Datentype"));
        }
        auto& groups = plan[connection][definition.type][object];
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
                    if (tag.size > MAX_REGISTERS_PER_READ) {
                        throw std::length_error("Illegal variable size!");
                    }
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
