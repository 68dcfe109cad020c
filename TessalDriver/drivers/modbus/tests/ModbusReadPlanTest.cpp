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

// A tag the driver cannot read is left out of the plan alone, with a reason
// that names it: the tags beside it are planned as ever. What a tag's read
// covers decides whether it fits the protocol's addresses and one request:
// registers of its data type, bits of coils, registers that hold its bits,
// registers of its text. Its number parameters are whole decimal numbers in
// their range, nothing else: a lenient reading would pick another register.
TEST(ModbusReadPlanTest, ATagTheDriverCannotReadIsRefusedAloneWithItsReason) {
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
    auto const withParameter = [](DriverTagDefinition definition, std::string const& key, std::string const& value) {
        definition.id += " " + key + "=" + value;
        if (value == "<none>") {
            definition.parameters.erase(key);
        } else {
            definition.parameters[key] = value;
        }
        return definition;
    };
    auto const plain = numeric("tag", 16, 5);
    auto const bit = tagOf("bit", TagType::Boolean, 44, 1, 3, {{"Bit Adresse", "3"}});
    auto const text = tagOf("text", TagType::String, 300, 8, 3, {{"Encoding", "1"}});
    struct Case {
        DriverTagDefinition definition;
        std::string reason;  // empty: planned
    };
    std::vector<Case> const cases{
        {numeric("float at the end", 65534, 8), ""},
        {numeric("float past the end", 65535, 8), "outside 0 to 65535"},
        {numeric("8-bit odd pair past the end", 65535, 1, 2), "outside 0 to 65535"},
        {numeric("far", 70000, 4), "\"Address\" \"70000\" is not a whole number from 0 to 65535"},
        {numeric("negative", -1, 4), "\"Address\" \"-1\" is not a whole number from 0 to 65535"},
        {tagOf("two coils at the end", TagType::Boolean, 65534, 2, 0, {{"Bit Adresse", "0"}}), ""},
        {tagOf("two coils past the end", TagType::Boolean, 65535, 2, 0, {{"Bit Adresse", "0"}}), "outside"},
        {tagOf("bit 15 of the last register", TagType::Boolean, 65535, 1, 3, {{"Bit Adresse", "15"}}), ""},
        {tagOf("bit 16 of the last register", TagType::Boolean, 65535, 1, 3, {{"Bit Adresse", "16"}}), "outside"},
        {tagOf("4 characters at the end", TagType::String, 65534, 4, 3, {{"Encoding", "1"}}), ""},
        {tagOf("4 UTF-16 units at the end", TagType::String, 65534, 4, 3, {{"Encoding", "2"}}), "outside"},
        // More than one request reads: a tag is read whole, by one request.
        {numeric("125 registers", 1000, 5, 125), ""},
        {numeric("126 registers", 1000, 5, 126), "Illegal variable size! It takes 126 registers"},
        {numeric("32 doubles", 200, 9, 32), "Illegal variable size! It takes 128 registers"},
        {numeric("4 billion elements", 0, 9, 1 << 30), "Illegal variable size!"},
        {tagOf("250 characters", TagType::String, 0, 250, 3, {{"Encoding", "1"}}), ""},
        {tagOf("300 characters", TagType::String, 0, 300, 3, {{"Encoding", "1"}}), "It takes 150 registers"},
        {tagOf("2000 coils", TagType::Boolean, 0, 2000, 0, {{"Bit Adresse", "0"}}), ""},
        {tagOf("3000 coils", TagType::Boolean, 0, 3000, 0, {{"Bit Adresse", "0"}}), "It takes 3000 bits"},
        {tagOf("2001 register bits", TagType::Boolean, 0, 2001, 3, {{"Bit Adresse", "0"}}), "It takes 126 registers"},
        // Number parameters: the whole text, in its range.
        {withParameter(plain, "Datentype", "99"), "\"Datentype\" \"99\" is not a whole number from 0 to 9"},
        {withParameter(plain, "Datentype", "10"), "\"Datentype\" \"10\""},
        {withParameter(plain, "Datentype", "5x"), "\"Datentype\" \"5x\""},
        {withParameter(plain, "Address", "0x10"), "\"Address\" \"0x10\" is not a whole number"},
        {withParameter(plain, "Address", "1e1"), "\"Address\" \"1e1\""},
        {withParameter(plain, "Address", "10abc"), "\"Address\" \"10abc\""},
        {withParameter(plain, "Address", "16.9"), "\"Address\" \"16.9\""},
        {withParameter(plain, "Address", " 12"), "\"Address\" \" 12\""},
        {withParameter(plain, "Address", "+12"), "\"Address\" \"+12\""},
        {withParameter(plain, "Address", ""), "\"Address\" \"\""},
        {withParameter(plain, "Address", "99999999999999999999"), "\"Address\" \"99999999999999999999\""},
        {withParameter(plain, "Address", "<none>"), "\"Address\" is missing"},
        {withParameter(plain, "Modbus Objekt", "2abc"), "\"Modbus Objekt\" \"2abc\" is not a whole number from 0 to 4"},
        {withParameter(plain, "Modbus Objekt", "5"), "\"Modbus Objekt\" \"5\""},
        {withParameter(plain, "Connection", "<none>"), "\"Connection\" is missing"},
        {withParameter(bit, "Bit Adresse", "3x"), "\"Bit Adresse\" \"3x\" is not a whole number"},
        {withParameter(bit, "Bit Adresse", "-1"), "\"Bit Adresse\" \"-1\""},
        {withParameter(bit, "Bit Adresse", "<none>"), "\"Bit Adresse\" is missing"},
        // The bit address counts on into the registers that follow.
        {withParameter(bit, "Bit Adresse", "16"), ""},
        {withParameter(text, "Encoding", "3"), "\"Encoding\" \"3\" is not a whole number from 1 to 2"},
        {withParameter(text, "Encoding", "2 "), "\"Encoding\" \"2 \""},
        {plain, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.definition.id);
        // Beside a tag that is read: it stays in the plan either way.
        auto definitions = byId({c.definition, numeric("neighbour", 65533, 4)});
        std::vector<RefusedTag> refused;
        ReadPlan plan;
        ASSERT_NO_THROW(plan = buildReadPlan(definitions, noClient, &refused));
        // What an editor is told before the definition is stored: the
        // plan's own reason, from the definition alone.
        auto const told = definitionRefusal(c.definition);
        if (c.reason.empty()) {
            EXPECT_TRUE(refused.empty()) << (refused.empty() ? "" : refused.front().reason);
            EXPECT_EQ(told, std::nullopt);
        } else {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused.front().definition->id, c.definition.id);
            EXPECT_NE(refused.front().reason.find(c.reason), std::string::npos) << refused.front().reason;
            EXPECT_EQ(told, refused.front().reason);
        }
        std::vector<std::string> planned;
        for (auto const& [kind, objects] : plan.at("c")) {
            for (auto const& [object, groups] : objects) {
                for (auto const& group : groups) {
                    for (auto const& tag : group.definitions) planned.push_back(tag.definition->id);
                }
            }
        }
        EXPECT_EQ(std::ranges::count(planned, "neighbour"), 1);
        EXPECT_EQ(std::ranges::count(planned, c.definition.id), c.reason.empty() ? 1 : 0);
    }
}
