#include "ModbusReadPlan.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot::DriverModbus;

namespace {

DriverTagDefinition numeric(std::string id, int address, int dataType, int arraySize = 1, int object = 3,
                            IOType ioType = IOType::Input, std::string connection = "c") {
    DriverTagDefinition definition;
    definition.id = std::move(id);
    definition.type = TagType::Numeric;
    definition.ioType = ioType;
    definition.arraySize = arraySize;
    definition.parameters = {{"Connection", std::move(connection)},
                             {"Address", std::to_string(address)},
                             {"Modbus Objekt", std::to_string(object)},
                             {"Datentype", std::to_string(dataType)}};
    return definition;
}

DriverTagDefinitionIndex byId(std::vector<DriverTagDefinition> const& list) {
    return DriverTagDefinitionIndex(DriverTagDefinitionList(list));
}

std::optional<bool> noClient(std::string const&) { return std::nullopt; }

// The tag ids of each group with the group's register span.
std::vector<std::string> describe(std::vector<GroupedTagDefinitions> const& groups) {
    std::vector<std::string> described;
    for (auto const& group : groups) {
        std::string text;
        for (auto const& tag : group.definitions) text += tag.definition->id + " ";
        described.push_back(text + std::to_string(group.minReadAddress) + ".." + std::to_string(group.maxReadAddress));
    }
    return described;
}

}  // namespace

TEST(ModbusReadPlanTest, NearbyTagsShareARequestOfAtMost125Registers) {
    auto definitions = byId({numeric("a", 0, 4), numeric("b", 10, 6), numeric("c", 130, 4)});
    auto const plan = buildReadPlan(definitions, noClient);
    EXPECT_EQ(describe(plan.at("c").at(TagType::Numeric).at(ModbusObject::HoldingRegisters)),
              (std::vector<std::string>{"a b 0..11", "c 130..130"}));

    // A tag ending at 125 does not fit the group that starts at 0.
    auto edge = byId({numeric("a", 0, 4), numeric("d", 124, 6), numeric("e", 123, 6)});
    EXPECT_EQ(describe(buildReadPlan(edge, noClient).at("c").at(TagType::Numeric).at(ModbusObject::HoldingRegisters)),
              (std::vector<std::string>{"a e 0..124", "d 124..125"}));

    // Objects are read with requests of their own.
    auto objects = byId({numeric("h", 5, 4, 1, 3), numeric("i", 5, 4, 1, 2)});
    auto const objectPlan = buildReadPlan(objects, noClient).at("c").at(TagType::Numeric);
    EXPECT_EQ(describe(objectPlan.at(ModbusObject::HoldingRegisters)), (std::vector<std::string>{"h 5..5"}));
    EXPECT_EQ(describe(objectPlan.at(ModbusObject::InputRegisters)), (std::vector<std::string>{"i 5..5"}));
}

TEST(ModbusReadPlanTest, ATagOfMoreThan125RegistersEndsThePlanning) {
    auto definitions = byId({numeric("a", 0, 4), numeric("big", 200, 9, 32)});
    try {
        buildReadPlan(definitions, noClient);
        FAIL() << "no error";
    } catch (std::exception const& error) {
        EXPECT_STREQ(error.what(), "Illegal variable size!");
    }
    auto unknownType = byId({numeric("a", 0, 10)});
    EXPECT_THROW(buildReadPlan(unknownType, noClient), std::invalid_argument);
    auto withoutAddress = numeric("a", 0, 4);
    withoutAddress.parameters.erase("Address");
    auto missing = byId({withoutAddress});
    EXPECT_THROW(buildReadPlan(missing, noClient), std::out_of_range);
}

TEST(ModbusReadPlanTest, OffsetsApplyToConnectionsWithAClientAndOutputTagsAreOnlyWritten) {
    auto definitions = byId(
        {numeric("bidir", 100, 4, 1, 3, IOType::BiDir), numeric("input", 100, 4, 1, 3, IOType::Input),
         numeric("high", 1600, 4, 1, 3, IOType::BiDir), numeric("window", 5, 4, 1, 4, IOType::Input),
         numeric("output", 40, 4, 1, 3, IOType::Output), numeric("other", 100, 4, 1, 3, IOType::BiDir, "unconnected")});
    ClientWagoLookup const wagoOnC = [](std::string const& connection) -> std::optional<bool> {
        if (connection == "c") return true;  // a Wago coupler with a client
        return std::nullopt;
    };
    auto const before = definitions;
    auto const plan = buildReadPlan(definitions, wagoOnC);
    auto read = [&](std::string const& id) { return plannedAddresses(definitions.at(id), wagoOnC).read; };
    auto write = [&](std::string const& id) { return plannedAddresses(definitions.at(id), wagoOnC).write; };
    EXPECT_EQ(read("bidir"), 612);
    EXPECT_EQ(write("bidir"), 100);
    EXPECT_EQ(read("input"), 100);
    EXPECT_EQ(read("high"), 5696);
    EXPECT_EQ(read("window"), 12293);
    EXPECT_EQ(write("window"), 12293);
    EXPECT_EQ(read("other"), 100);
    EXPECT_EQ(write("output"), 40);
    // The addresses live in the plan: the definitions, whose parameters are
    // shared with the rest of the program, stay as they came.
    for (auto const& [id, definition] : definitions) {
        EXPECT_EQ(definition.parameters, before.at(id).parameters) << id;
        EXPECT_FALSE(definition.parameters.contains("ReadAddress")) << id;
    }

    // Groups are formed from the shifted addresses: the BiDir tag at 612
    // does not share a request with the Input tag at 100.
    EXPECT_EQ(describe(plan.at("c").at(TagType::Numeric).at(ModbusObject::HoldingRegisters)),
              (std::vector<std::string>{"input 100..100", "bidir 612..612", "high 5696..5696"}));
    for (auto const& group : plan.at("c").at(TagType::Numeric).at(ModbusObject::HoldingRegisters)) {
        for (auto const& tag : group.definitions) EXPECT_NE(tag.definition->id, "output");
    }
}

// What a tag's read covers decides whether it fits the protocol's addresses:
// registers of its data type, bits of coils, registers that hold its bits,
// registers of its text.
TEST(ModbusReadPlanTest, ATagWhoseReadReachesPast65535IsRefusedAlone) {
    auto const tagOf = [](std::string id, TagType type, int address, int arraySize, int object,
                          std::map<std::string, std::string> extra) {
        DriverTagDefinition definition;
        definition.id = std::move(id);
        definition.type = type;
        definition.ioType = IOType::Input;
        definition.arraySize = arraySize;
        definition.parameters = {
            {"Connection", "c"}, {"Address", std::to_string(address)}, {"Modbus Objekt", std::to_string(object)}};
        for (auto const& [key, value] : extra) definition.parameters[key] = value;
        return definition;
    };
    struct Case {
        DriverTagDefinition definition;
        bool refused;
    };
    std::vector<Case> const cases{
        {numeric("float at the end", 65534, 8), false},
        {numeric("float past the end", 65535, 8), true},
        {numeric("8-bit odd pair past the end", 65535, 1, 2), true},
        {numeric("far", 70000, 4), true},
        {numeric("negative", -1, 4), true},
        {tagOf("two coils at the end", TagType::Boolean, 65534, 2, 0, {{"Bit Adresse", "0"}}), false},
        {tagOf("two coils past the end", TagType::Boolean, 65535, 2, 0, {{"Bit Adresse", "0"}}), true},
        {tagOf("bit 15 of the last register", TagType::Boolean, 65535, 1, 3, {{"Bit Adresse", "15"}}), false},
        {tagOf("bit 16 of the last register", TagType::Boolean, 65535, 1, 3, {{"Bit Adresse", "16"}}), true},
        {tagOf("4 characters at the end", TagType::String, 65534, 4, 3, {{"Encoding", "1"}}), false},
        {tagOf("4 UTF-16 units at the end", TagType::String, 65534, 4, 3, {{"Encoding", "2"}}), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.definition.id);
        // Beside a tag that is read: it stays in the plan either way.
        auto definitions = byId({c.definition, numeric("neighbour", 65533, 4)});
        std::vector<RefusedTag> refused;
        auto const plan = buildReadPlan(definitions, noClient, &refused);
        EXPECT_EQ(refused.size(), c.refused ? 1u : 0u);
        std::vector<std::string> planned;
        for (auto const& [kind, objects] : plan.at("c")) {
            for (auto const& [object, groups] : objects) {
                for (auto const& group : groups) {
                    for (auto const& tag : group.definitions) planned.push_back(tag.definition->id);
                }
            }
        }
        EXPECT_EQ(std::ranges::count(planned, "neighbour"), 1);
        EXPECT_EQ(std::ranges::count(planned, c.definition.id), c.refused ? 0 : 1);
    }
}
