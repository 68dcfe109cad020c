// The running ostrel-iot program on a copy of the example project whose tags
// are registers of a Modbus TCP test device (libmodbus's server side on
// loopback), written as an operator screen writes them: through a session
// and "/WriteTag". A value the register cannot hold, and a write to an
// input, are answered 400 with the driver's reason and never reach the
// device; what fits is written.
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ModbusTestServer.hpp"
#include "ostrel/testing/ProgramTestSupport.hpp"
#include "ostrel/testing/ProjectTags.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <optional>

namespace {

using namespace std::chrono_literals;
using namespace OstrelIot::Testing::Program;
using OstrelIot::Testing::ModbusTestServer;
using OstrelIot::Testing::writeTextFile;
using json = nlohmann::json;

constexpr char const* MODBUS_DRIVER_ID = "00000000-0000-1072-0022-100000000000";

// Ranges wide enough that every number of the cases reaches the driver
// unscaled and unheld; texts of up to 32 characters.
json tag(std::string const& type, int fileIndex, std::vector<std::pair<std::string, std::string>> parameters) {
    parameters.insert(parameters.begin(), {"Connection", "Plant"});
    return OstrelIot::Testing::driverTag(type, fileIndex, "T" + std::to_string(fileIndex), "BiDir", MODBUS_DRIVER_ID,
                                         parameters, 1, {1e300, 32});
}

json registerTag(int fileIndex, int address, int dataType) {
    return tag("Numeric", fileIndex,
               {{"Address", std::to_string(address)}, {"Modbus Objekt", "3"}, {"Datentype", std::to_string(dataType)}});
}

// The registers of a Windows-1252 text, two characters to a register, the
// first in the low byte.
std::vector<std::uint16_t> textRegisters(std::string const& text, int registers) {
    std::vector<std::uint16_t> words(static_cast<std::size_t>(registers), 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const byte = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
        words[i / 2] |= i % 2 == 0 ? byte : static_cast<std::uint16_t>(byte << 8);
    }
    return words;
}

}  // namespace

TEST(ModbusProgram, AWriteTheRegisterCannotHoldOrToAnInputIsAnswered400WithTheReasonAndNeverReachesTheDevice) {
    auto device = ModbusTestServer::tcp();
    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    writeTextFile(project / "Tags.json",
                  json{{"Tags",
                        {registerTag(1, 0, 4), registerTag(2, 1, 5), registerTag(3, 2, 8),
                         tag("Boolean", 4, {{"Address", "5"}, {"Modbus Objekt", "1"}, {"Bit Adresse", "0"}}),
                         tag("Boolean", 5, {{"Address", "6"}, {"Modbus Objekt", "2"}, {"Bit Adresse", "3"}}),
                         tag("String", 6, {{"Address", "10"}, {"Modbus Objekt", "3"}, {"Encoding", "1"}}),
                         tag("Boolean", 7, {{"Address", "7"}, {"Modbus Objekt", "0"}, {"Bit Adresse", "0"}})}}}
                      .dump());
    json parameters{{"HostAddress", "127.0.0.1"}, {"PortNumber", std::to_string(device->port())}, {"UnitId", "1"}};
    for (char const* flag : {"SwapBytes", "SwapBytesInt8", "SwapWords", "Wago"}) parameters[flag] = "0";
    writeTextFile(project / "driver-modbus" / "configuration.json",
                  json{{"serviceParameter", {{"connections", {{{"name", "Plant"}, {"parameters", parameters}}}}}}}
                      .dump());
    device->setHoldingRegisters(0, {7, 8, 0x3FC0, 0x0000});  // Int16 7, UInt16 8, Float32 1.5
    device->setDiscreteInputs(5, {true});
    device->setInputRegisters(6, {0x0008});

    auto program = installation.start();
    OperatorSession session(*program);
    ASSERT_TRUE(session) << program->logTail();
    auto const registered = session.post("/RegisterTags", {{"tagIds", {"2_1_0", "2_2_0", "2_3_0", "1_4_0", "1_5_0"}}});
    ASSERT_TRUE(registered && registered->status == 200) << describe(registered);
    OperatorScreen screen(session);
    ASSERT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::is(shown, "2_1_0", 7) && OperatorScreen::is(shown, "2_2_0", 8) &&
               OperatorScreen::is(shown, "2_3_0", 1.5) && OperatorScreen::is(shown, "1_4_0", true) &&
               OperatorScreen::is(shown, "1_5_0", true);
    })) << screen.describe()
        << program->logTail();

    // Each row's body is sent as written here: a number's digits reach the
    // server as the client wrote them. `registers` is what the device holds
    // at `address` after the row, written or left as it was.
    struct Case {
        char const* tagId;
        char const* value;
        int status;
        char const* reason;
        int address;
        std::vector<std::uint16_t> registers;
    };
    Case const cases[] = {
        {"2_1_0", "32767", 200, "", 0, {32767}},
        {"2_1_0", "32768", 400, "32768 is outside -32768 to 32767", 0, {32767}},
        {"2_1_0", "-32769", 400, "-32769 is outside -32768 to 32767", 0, {32767}},
        {"2_1_0", "131073", 400, "131073 is outside -32768 to 32767", 0, {32767}},
        {"2_1_0", "4294967297", 400, "4294967297 is outside -32768 to 32767", 0, {32767}},
        {"2_1_0", "1e300", 400, "1e+300 is outside -32768 to 32767", 0, {32767}},
        // A whole number past 2^53 that no double holds is refused as such;
        // 2^63 and 2^64 are doubles, and the register's refusal.
        {"2_1_0", "9223372036854775807", 400,
         "cannot hold 9223372036854775807 exactly: the nearest number it holds is 9223372036854775808", 0, {32767}},
        {"2_1_0", "9223372036854775808", 400, "9.223372036854776e+18 is outside -32768 to 32767", 0, {32767}},
        {"2_1_0", "18446744073709551617", 400,
         "cannot hold 18446744073709551617 exactly: the nearest number it holds is 18446744073709551616", 0,
         {32767}},
        {"2_1_0", "18446744073709551616", 400, "1.8446744073709552e+19 is outside -32768 to 32767", 0, {32767}},
        {"2_1_0", "-0.0", 200, "", 0, {0}},
        {"2_1_0", "2.9", 200, "", 0, {3}},  // the nearest whole number, never cut
        {"2_1_0", "12.7", 200, "", 0, {13}},
        {"2_1_0", "-2.4", 200, "", 0, {0xFFFE}},
        {"2_1_0", "32767.5", 400, "32767.5 is outside -32768 to 32767", 0, {0xFFFE}},
        {"2_1_0", "-32768", 200, "", 0, {0x8000}},
        {"2_2_0", "65536", 400, "65536 is outside 0 to 65535", 1, {8}},
        {"2_2_0", "-1", 400, "-1 is outside 0 to 65535", 1, {8}},
        {"2_2_0", "65535", 200, "", 1, {65535}},
        {"2_3_0", "3.5e38", 400, "3.5e+38 is outside the range of a float", 2, {0x3FC0, 0x0000}},
        {"2_3_0", "-2.5", 200, "", 2, {0xC020, 0x0000}},
        {"1_4_0", "false", 400, "is read-only (a discrete input)", -1, {}},
        {"1_5_0", "false", 400, "is read-only (a bit of an input register)", -1, {}},
        // A fraction with more digits than its double: a text tag keeps
        // every one, a Boolean tag refuses it.
        {"3_6_0", "0.10000000000000000001", 200, "", 10, textRegisters("0.10000000000000000001", 16)},
        // A character Windows-1252 has not is refused, the text kept.
        {"3_6_0", R"("\u03a9mega")", 400, "Text cannot be written in Windows-1252: U+03A9 has no character there", 10,
         textRegisters("0.10000000000000000001", 16)},
        {"1_7_0", "0.10000000000000000001", 400, "takes Boolean values, not \"0.10000000000000000001\"", -1, {}},
    };
    for (auto const& c : cases) {
        std::string const body = std::string(R"({"tagId":")") + c.tagId + R"(","value":)" + c.value + "}";
        auto const answer = roundTrip(session.port, httpRequest("POST", "/WriteTag?sessionId=" +
                                                                            std::to_string(*session.id),
                                                                        body, "Content-Type: application/json\r\n"));
        ASSERT_TRUE(answer) << body;
        EXPECT_EQ(answer->status, c.status) << body << ": " << describe(answer);
        if (c.status == 400) {
            // The tag by its name ("T" and its index); a reason that does
            // not go on from the name ("is read-only") after a colon.
            std::string const tagId(c.tagId, std::strlen(c.tagId) - 2);
            std::string_view const reason(c.reason);
            bool const goesOn = reason.starts_with("is ") || reason.starts_with("takes ") ||
                                reason.starts_with("cannot ");
            EXPECT_EQ(answer->body, "tag not written: tag \"T" + tagId.substr(2) + "\"" + (goesOn ? " " : ": ") +
                                        c.reason)
                << body;
        }
        if (c.address < 0) continue;
        auto const count = static_cast<int>(c.registers.size());
        if (c.status == 200) {
            EXPECT_TRUE(OstrelIot::Testing::eventually(
                [&] { return device->holdingRegisters(c.address, count) == c.registers; }, 20s))
                << body << program->logTail();
        } else {
            // Refused before it was queued: the registers hold the last
            // written value, which reached them in the row before.
            EXPECT_EQ(device->holdingRegisters(c.address, count), c.registers) << body;
        }
    }
    // The inputs keep what the device reports; the numbers show what the
    // registers hold.
    EXPECT_TRUE(screen.shows([](auto const& shown) {
        return OperatorScreen::is(shown, "2_1_0", -32768) && OperatorScreen::is(shown, "2_2_0", 65535) &&
               OperatorScreen::is(shown, "2_3_0", -2.5) && OperatorScreen::is(shown, "1_4_0", true) &&
               OperatorScreen::is(shown, "1_5_0", true);
    })) << screen.describe();
    EXPECT_TRUE(program->alive()) << program->exitDescription();
}

// A tag scaled 0 to 100 on the screen and 0 to 1000 in its Int16 register,
// as the example's Setpoint. A write past the range is held to its end (the
// driver framework's rule) and the answer says so: "E" is the state of a
// value held at that end (2 below, 3 above) and "V" the value the tag will
// show, where it used to say "written" with the value asked. A fraction is
// rounded on its way into the register, never cut (41.26 is 412.6 on the
// device: 413, shown and answered 41.3). Once the device is gone, a write is answered
// as not done, not as written.
TEST(ModbusProgram, AWriteHeldToTheRangeSaysSoAFractionIsRoundedAndAWriteToADeviceThatIsDownIsNotDone) {
    auto device = ModbusTestServer::tcp();
    Installation installation;
    auto const project = installation.projects / "ExamplePlant";
    auto setpoint = registerTag(1, 0, 4);
    setpoint["NumericValues"] = {{"DefaultValue", 40}, {"MinIntern", 0},   {"MaxIntern", 100},
                                 {"MinExtern", 0},     {"MaxExtern", 1000}, {"DecimalCount", 1}};
    writeTextFile(project / "Tags.json", json{{"Tags", {setpoint}}}.dump());
    json parameters{{"HostAddress", "127.0.0.1"}, {"PortNumber", std::to_string(device->port())}, {"UnitId", "1"}};
    for (char const* flag : {"SwapBytes", "SwapBytesInt8", "SwapWords", "Wago"}) parameters[flag] = "0";
    writeTextFile(project / "driver-modbus" / "configuration.json",
                  json{{"serviceParameter", {{"connections", {{{"name", "Plant"}, {"parameters", parameters}}}}}}}
                      .dump());
    device->setHoldingRegisters(0, {400});

    auto program = installation.start();
    OperatorSession session(*program);
    ASSERT_TRUE(session) << program->logTail();
    auto const registered = session.post("/RegisterTags", {{"tagIds", {"2_1_0"}}});
    ASSERT_TRUE(registered && registered->status == 200) << describe(registered);
    OperatorScreen screen(session);
    ASSERT_TRUE(screen.shows([](auto const& shown) { return OperatorScreen::is(shown, "2_1_0", 40); }))
        << screen.describe() << program->logTail();

    auto const write = [&](std::string const& value) {
        std::string const body = R"({"tagId":"2_1_0","value":)" + value + "}";
        return roundTrip(session.port, httpRequest("POST", "/WriteTag?sessionId=" + std::to_string(*session.id),
                                                   body, "Content-Type: application/json\r\n"));
    };
    struct Case {
        char const* value;
        int state;           // "E" of the answer
        std::uint16_t held;  // the register after the write
        double read;         // what the tag shows then, and the answer's "V"
    };
    Case const cases[] = {
        {"99999", 3, 1000, 100}, {"-5", 2, 0, 0},       {"100.5", 3, 1000, 100}, {"41.26", 1, 413, 41.3},
        {"1.27", 1, 13, 1.3},    {"12.74", 1, 127, 12.7}, {"50", 1, 500, 50},
    };
    for (auto const& c : cases) {
        auto const answer = write(c.value);
        ASSERT_TRUE(answer) << c.value;
        ASSERT_EQ(answer->status, 200) << c.value << ": " << describe(answer);
        auto const d = json::parse(answer->body).at("d");
        EXPECT_EQ(d.at("E"), c.state) << c.value << ": " << answer->body;
        EXPECT_EQ(d.at("U"), "2_1_0") << answer->body;
        // The answer says the value the tag will show: held to the range,
        // or the register's whole number scaled back.
        EXPECT_TRUE(d.at("V").is_number() && std::abs(d.at("V").get<double>() - c.read) < 1e-9)
            << c.value << ": " << answer->body;
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] { return device->holdingRegisters(0, 1) == std::vector<std::uint16_t>{c.held}; }, 20s))
            << c.value << program->logTail();
        // The register scaled back (413 × 0.1 is 41.300000000000004).
        EXPECT_TRUE(screen.shows([&](auto const& shown) {
            auto const found = shown.find("2_1_0");
            return found != shown.end() && found->second["Error"] == 1 && found->second["Value"].is_number() &&
                   std::abs(found->second["Value"].template get<double>() - c.read) < 1e-9;
        })) << c.value << ": " << screen.describe();
    }

    // The device goes away: once the driver has lost its link, a write is
    // answered as not done, with the reason, and never as written.
    device->stop();
    std::optional<std::string> last;
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            auto const answer = write("60");
            last = answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
            return answer && answer->status == 400 &&
                   answer->body == R"(tag not written: tag "T1" cannot be written now: its connection "Plant" is not connected)";
        },
        30s))
        << last.value_or("") << program->logTail();
    EXPECT_TRUE(program->alive()) << program->exitDescription();
}
