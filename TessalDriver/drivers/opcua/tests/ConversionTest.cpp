/*
 * Feeds tables of identifiers, node ids, variants, numbers and parameter texts through the
 * driver's conversion functions and compares each result with the value beside it; no server is
 * contacted. Received values are compared as text: describe() turns a TagValue into its kind and
 * content. The tests for written numbers use the same path backwards, converting a number to a
 * variant, reading it back as a TagValue and describing that, so they also depend on the reading
 * direction. The tests share no state and can run in any order.
 */
#include "OPCUAConnection.hpp"
#include "OPCUAConnectionHelper.hpp"
#include "OPCUAConnectionReader.hpp"
#include "OPCUAValueConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace OstrelIot::DriverOpcua {
namespace {

using OpcUa::BuiltinType;
using OpcUa::Variant;

// An identifier is a type letter, a colon, the id, a semicolon and the namespace URI. The id may
// contain semicolons itself, which is why the last one on the line separates the URI.
TEST(OpcuaIdentifierTest, SplitsAtTheLastSemicolonOfTheLine) {
    struct Case {
        char const* identifier;
        std::optional<NodeIdParts> parts;
    };
    // In "s:a;b;urn:x" the id is "a;b". Text before the type letter is skipped, as in "xs:a;b",
    // and an empty URI is allowed. Without a semicolon on the same line there is no match, but a
    // later line can match: "s:first" is passed over and "i:7;urn:x" is taken.
    Case const cases[] = {
        {"s:Motor.Speed;urn:plant:line1", NodeIdParts{'s', "Motor.Speed", "urn:plant:line1"}},
        {"i:6021;urn:plant:line1", NodeIdParts{'i', "6021", "urn:plant:line1"}},
        {"s:a;b;urn:x", NodeIdParts{'s', "a;b", "urn:x"}},
        {"xs:a;b", NodeIdParts{'s', "a", "b"}},
        {"s:Temp;", NodeIdParts{'s', "Temp", ""}},
        {"s:Temp", std::nullopt},
        {"ns=2;s=Temp", std::nullopt},
        {"g:abc;urn:x", std::nullopt},
        {"s:no semicolon\nhere;urn", std::nullopt},
        {"s:first\ni:7;urn:x\nrest", NodeIdParts{'i', "7", "urn:x"}},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(OPCUAConnectionHelper::readNodeIdPartsFromIdentifier(c.identifier), c.parts) << c.identifier;
    }
}

// A DataType attribute names a type node. The standard nodes of the
// built-in types, the abstract numbers and Enumeration tell a writer what a
// number must fit at once; any other node (a server's own type, a standard
// subtype such as Duration) is looked up in its tree; a bad status or a
// value that is no NodeId names no node.
TEST(OpcuaDataTypeTest, TheStandardTypeNodesTellWhatANumberMustFit) {
    auto const node = [](OpcUa::NodeId id) { return Variant::scalar<BuiltinType::NodeId>(std::move(id)); };
    // Wraps a value and an optional status as a read result would carry them; leaving out the
    // status stands for a read without a reported problem.
    auto const of = [](std::optional<Variant> value, std::optional<OpcUa::StatusCode> status = std::nullopt) {
        OpcUa::DataValue dataValue;
        dataValue.value = std::move(value);
        dataValue.status = status;
        return OPCUAConnectionReader::typeNodeOf(dataValue);
    };
    EXPECT_EQ(of(node(OpcUa::NodeId::numeric(2, 4))), OpcUa::NodeId::numeric(2, 4));
    EXPECT_EQ(of(node(OpcUa::NodeId::string(3, "MyInt16"))), OpcUa::NodeId::string(3, "MyInt16"));
    // The value is a proper NodeId, but the bad status outweighs it.
    EXPECT_EQ(of(node(OpcUa::NodeId::numeric(0, 4)), OpcUa::StatusCodes::BadNodeIdUnknown), std::nullopt);
    EXPECT_EQ(of(Variant::scalar<BuiltinType::UInt32>(4)), std::nullopt);
    // An array is refused even if it holds a single NodeId; the attribute has to be a scalar.
    EXPECT_EQ(of(Variant::array<BuiltinType::NodeId>({OpcUa::NodeId::numeric(0, 4)})), std::nullopt);
    EXPECT_EQ(of(std::nullopt), std::nullopt);

    struct Row {
        OpcUa::NodeId node;
        std::optional<WrittenType> type;
    };
    // For the built-in types the node's number is the type's own number, as 4 is Int16. The flag
    // is true for the abstract nodes 26 to 28, where the type given is the widest of its family:
    // Double, Int64, UInt64. Enumeration, 29, is written as Int32 with the flag false.
    Row const rows[] = {
        {OpcUa::NodeId::numeric(0, 4), WrittenType{BuiltinType::Int16, false}},
        {OpcUa::NodeId::numeric(0, 3), WrittenType{BuiltinType::Byte, false}},
        {OpcUa::NodeId::numeric(0, 10), WrittenType{BuiltinType::Float, false}},
        {OpcUa::NodeId::numeric(0, 1), WrittenType{BuiltinType::Boolean, false}},
        {OpcUa::NodeId::numeric(0, 25), WrittenType{BuiltinType::DiagnosticInfo, false}},
        {OpcUa::NodeId::numeric(0, 26), WrittenType{BuiltinType::Double, true}},
        {OpcUa::NodeId::numeric(0, 27), WrittenType{BuiltinType::Int64, true}},
        {OpcUa::NodeId::numeric(0, 28), WrittenType{BuiltinType::UInt64, true}},
        {OpcUa::NodeId::numeric(0, 29), WrittenType{BuiltinType::Int32, false}},
        // Their trees tell: Duration, a structure's type, any namespace but
        // 0, a text id, the null node.
        {OpcUa::NodeId::numeric(0, 290), std::nullopt},
        {OpcUa::NodeId::numeric(0, 884), std::nullopt},
        {OpcUa::NodeId::numeric(0, 4294967295u), std::nullopt},
        {OpcUa::NodeId::numeric(2, 4), std::nullopt},
        {OpcUa::NodeId::string(0, "4"), std::nullopt},
        {OpcUa::NodeId::numeric(0, 0), std::nullopt},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(OPCUAConnectionReader::standardType(row.node), row.type) << row.node.toString();
    }
}

TEST(OpcuaIdentifierTest, LongIdentifiersAreScannedWithoutRecursion) {
    // At this length, a matcher that calls itself once per character could exhaust the stack.
    std::string const identifier = "s:" + std::string(200000, 'a') + ";urn:x";
    auto const parts = OPCUAConnectionHelper::readNodeIdPartsFromIdentifier(identifier);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->id.size(), 200000u);
    // The text has no colon or semicolon, so the scan has to reach its end and report no match
    // rather than fail on the length.
    EXPECT_FALSE(OPCUAConnectionHelper::readNodeIdPartsFromIdentifier(std::string(200000, 's')));
}

// Goes from parts to a node id and back to text. The tables hold the largest values that fit,
// 4294967295 for a numeric id and 65535 for a namespace; the checks below go one step further.
TEST(OpcuaIdentifierTest, NodeIdsAndTheirTexts) {
    struct Case {
        std::uint32_t ns;
        char type;
        char const* id;
        char const* text;
    };
    Case const cases[] = {
        {2, 'i', "6021", "ns=2;i=6021"},
        {0, 'i', "2255", "ns=0;i=2255"},
        {3, 's', "Motor.Speed", "ns=3;s=Motor.Speed"},
        {1, 'i', "4294967295", "ns=1;i=4294967295"},
        {65535, 's', "x", "ns=65535;s=x"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(OPCUAConnectionHelper::nodeIdToString(OPCUAConnectionHelper::createNodeId(c.ns, c.type, c.id)),
                  c.text);
    }
    // Anything but decimal digits names no node: read leniently, "12abc"
    // was node 12.
    for (char const* text : {"abc", "12abc", " 12", "0x10", "1e1", "+5", "12.0", ""}) {
        // Blanks, signs, hexadecimal, exponents and fractions are all refused, and so is the empty
        // text. The exception type tells a malformed number from one that is well formed but too
        // large.
        EXPECT_THROW(OPCUAConnectionHelper::createNodeId(1, 'i', text), std::invalid_argument) << text;
    }
    EXPECT_THROW(OPCUAConnectionHelper::createNodeId(1, 'i', "99999999999999999999999"), std::out_of_range);
    // Numbers a node id cannot hold name no node, not another one.
    EXPECT_THROW(OPCUAConnectionHelper::createNodeId(1, 'i', "-1"), std::out_of_range);
    // This is 2 to the power of 32; cut to 32 bits it would become node 0.
    EXPECT_THROW(OPCUAConnectionHelper::createNodeId(1, 'i', "4294967296"), std::out_of_range);
    // Cut to 16 bits, namespace 65536 would become 0 and 65537 would become 1, both of which can
    // exist. The limit applies to text ids as well as to numeric ones.
    EXPECT_THROW(OPCUAConnectionHelper::createNodeId(65536, 'i', "5"), std::out_of_range);
    EXPECT_THROW(OPCUAConnectionHelper::createNodeId(65537, 's', "x"), std::out_of_range);
    try {
        OPCUAConnectionHelper::createNodeId(1, 'g', "x");
        // FAIL records the failure and returns from the test; it is reached when no exception was
        // thrown.
        FAIL();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Unsupported node type. Only numeric and string are allowed");
    }
    // A node id of another kind can exist even though createNodeId makes none; its text is a fixed
    // word instead of an exception.
    EXPECT_EQ(OPCUAConnectionHelper::nodeIdToString(OpcUa::NodeId::guid(1, {})), "unknown");
}

// Zero is the good status. Any other code tried here becomes an error: checkReturnCode throws with
// the code's name as text, and toState gives INTERNAL_ERROR.
TEST(OpcuaIdentifierTest, StatusCodesBecomeErrorsByName) {
    EXPECT_NO_THROW(OPCUAConnectionHelper::checkReturnCode(0));
    try {
        OPCUAConnectionHelper::checkReturnCode(0x80340000u);
        FAIL();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "BadNodeIdUnknown");
    }
    EXPECT_EQ(OPCUAStateConverter::toState(0), ::TagState::OK);
    EXPECT_EQ(OPCUAStateConverter::toState(0x80340000u), ::TagState::INTERNAL_ERROR);
    // The top bits of this code mean "uncertain" rather than "bad". It still does not count as OK.
    EXPECT_EQ(OPCUAStateConverter::toState(0x40000000u), ::TagState::INTERNAL_ERROR);
}

// What a received value shows as: its kind and content.
std::string describe(::TagValue const& value) {
    std::string text;
    // Seventeen significant digits tell any two doubles apart, so small losses become visible: 0.1
    // stored as a float shows as 0.10000000149011612.
    auto const number = [](double n) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.17g", n);
        return std::string(buffer);
    };
    if (value.isBool) return value.getBool() ? "bool true" : "bool false";
    if (value.isNumber) return "number " + number(value.getNumber());
    if (value.isString) return "text " + value.getString();
    if (value.isBoolArray) {
        // The word stands alone for an empty array, which keeps it distinct from "none", a value
        // of no supported kind.
        text = "bools";
        for (bool b : value.getBoolArray()) text += b ? " 1" : " 0";
        return text;
    }
    if (value.isNumberArray) {
        text = "numbers";
        for (double n : value.getNumberArray()) text += " " + number(n);
        return text;
    }
    return "none";
}

TEST(OpcuaValueConversionTest, ReceivedValuesOfEveryBuiltinType) {
    struct Case {
        Variant variant;
        char const* shows;
    };
    // An integer of 2 to the power of 53 plus 1 has no exact double and shows as 9007199254740992.
    // Arrays of one boolean or number read as a scalar, while an empty number array stays an
    // array. Of a text array the first element is taken, and an empty one gives an empty text.
    // Times, byte strings, localized texts and status codes give no value.
    Case const cases[] = {
        {Variant::scalar<BuiltinType::Boolean>(true), "bool true"},
        {Variant::scalar<BuiltinType::SByte>(-5), "number -5"},
        {Variant::scalar<BuiltinType::Byte>(200), "number 200"},
        {Variant::scalar<BuiltinType::Int16>(-1234), "number -1234"},
        {Variant::scalar<BuiltinType::UInt16>(54321), "number 54321"},
        {Variant::scalar<BuiltinType::Int32>(-123456789), "number -123456789"},
        {Variant::scalar<BuiltinType::UInt32>(4000000000u), "number 4000000000"},
        {Variant::scalar<BuiltinType::Int64>((std::int64_t{1} << 53) + 1), "number 9007199254740992"},
        {Variant::scalar<BuiltinType::UInt64>((std::uint64_t{1} << 53) + 1), "number 9007199254740992"},
        {Variant::scalar<BuiltinType::Float>(0.1f), "number 0.10000000149011612"},
        {Variant::scalar<BuiltinType::Double>(21.5), "number 21.5"},
        {Variant::scalar<BuiltinType::String>("h\xc3\xa9llo"), "text h\xc3\xa9llo"},
        // Bytes that are no UTF-8 (a lone continuation byte, a cut sequence)
        // read as U+FFFD, and the text goes on.
        {Variant::scalar<BuiltinType::String>("a\x80" "b\xc3"), "text a\xef\xbf\xbd" "b\xef\xbf\xbd"},
        {Variant::scalar<BuiltinType::DateTime>(1), "none"},
        {Variant::scalar<BuiltinType::ByteString>("abc"), "none"},
        {Variant::scalar<BuiltinType::LocalizedText>({"en", "x"}), "none"},
        {Variant::scalar<BuiltinType::StatusCode>(0), "none"},
        {Variant(), "none"},
        {Variant::array<BuiltinType::Boolean>({true, false, true}), "bools 1 0 1"},
        {Variant::array<BuiltinType::Boolean>({false}), "bool false"},
        {Variant::array<BuiltinType::SByte>({-1, 0, 1}), "numbers -1 0 1"},
        {Variant::array<BuiltinType::Byte>({1, 2, 3}), "numbers 1 2 3"},
        {Variant::array<BuiltinType::Int16>({-300, 0, 300}), "numbers -300 0 300"},
        {Variant::array<BuiltinType::UInt16>({1, 2, 3, 4}), "numbers 1 2 3 4"},
        {Variant::array<BuiltinType::Int32>({1, 2, 3}), "numbers 1 2 3"},
        {Variant::array<BuiltinType::Int32>({7}), "number 7"},
        {Variant::array<BuiltinType::Int32>({}), "numbers"},
        {Variant::array<BuiltinType::UInt32>({10, 20}), "numbers 10 20"},
        {Variant::array<BuiltinType::Int64>({-1, 2}), "numbers -1 2"},
        {Variant::array<BuiltinType::UInt64>({5, 6}), "numbers 5 6"},
        {Variant::array<BuiltinType::Float>({0.5f, 1.5f}), "numbers 0.5 1.5"},
        {Variant::array<BuiltinType::Double>({1, 2, 3}), "numbers 1 2 3"},
        {Variant::array<BuiltinType::String>({"x", "y"}), "text x"},
        {Variant::array<BuiltinType::String>({}), "text "},
        {Variant::array<BuiltinType::DateTime>({1, 2}), "none"},
    };
    for (auto const& c : cases) {
        // The type name is added to the message because several rows expect the same text, such as
        // "none".
        EXPECT_EQ(describe(OPCUAValueConverter::opcuaVariantToTagValue(c.variant)), c.shows)
            << OpcUa::builtinTypeName(c.variant.type());
    }
}

// A number the element holds is stored (an integer element takes the whole
// part); one it cannot hold is refused with the value and the range, never
// stored as the low-order bits of a wider conversion.
TEST(OpcuaValueConversionTest, NumbersIntoElementsOfEveryNumberType) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // One column serves both outcomes: the stored number as describe() shows it, or the text of
    // the exception that refused it.
    struct Case {
        BuiltinType type;
        double written;
        char const* stored;  // or the refusal's reason
    };
    // Fractions are rounded to the nearest integer: 2.9 is stored as 3, -2.4 as -2 and -3.5 as -4.
    // For UInt64, -0.4 rounds to 0 and is accepted, while -3.5 is refused and shown as written.
    // The upper limits of the 64-bit types need care, since a double cannot hold
    // 9223372036854775807: the next value, 9223372036854775808, must be refused for Int64 but fits
    // UInt64.
    Case const cases[] = {
        {BuiltinType::SByte, 127, "number 127"},
        {BuiltinType::SByte, 128, "128 is outside -128 to 127"},
        {BuiltinType::SByte, 200, "200 is outside -128 to 127"},
        {BuiltinType::SByte, -129, "-129 is outside -128 to 127"},
        {BuiltinType::SByte, -2.9, "number -3"},
        {BuiltinType::SByte, nan, "nan is not a number"},
        {BuiltinType::Byte, 255, "number 255"},
        {BuiltinType::Byte, 300, "300 is outside 0 to 255"},
        {BuiltinType::Byte, -1, "-1 is outside 0 to 255"},
        {BuiltinType::Byte, -0.0, "number 0"},
        {BuiltinType::Byte, 1e12, "1000000000000 is outside 0 to 255"},
        {BuiltinType::Int16, 2.9, "number 3"},
        {BuiltinType::Int16, 32767, "number 32767"},
        {BuiltinType::Int16, 32768, "32768 is outside -32768 to 32767"},
        {BuiltinType::Int16, 40000, "40000 is outside -32768 to 32767"},
        {BuiltinType::Int16, 1e10, "10000000000 is outside -32768 to 32767"},
        {BuiltinType::Int16, -32769, "-32769 is outside -32768 to 32767"},
        {BuiltinType::UInt16, 65535, "number 65535"},
        {BuiltinType::UInt16, 65537, "65537 is outside 0 to 65535"},
        {BuiltinType::UInt16, -5, "-5 is outside 0 to 65535"},
        {BuiltinType::Int32, 2.9, "number 3"},
        {BuiltinType::Int32, -2.9, "number -3"},
        {BuiltinType::Int32, -2.4, "number -2"},
        {BuiltinType::Int32, 2147483647, "number 2147483647"},
        {BuiltinType::Int32, 2147483648.0, "2147483648 is outside -2147483648 to 2147483647"},
        {BuiltinType::Int32, -2147483649.0, "-2147483649 is outside -2147483648 to 2147483647"},
        {BuiltinType::Int32, 1e300, "1e+300 is outside -2147483648 to 2147483647"},
        {BuiltinType::Int32, inf, "inf is outside -2147483648 to 2147483647"},
        {BuiltinType::Int32, nan, "nan is not a number"},
        {BuiltinType::UInt32, -1, "-1 is outside 0 to 4294967295"},
        {BuiltinType::UInt32, 4294967297.0, "4294967297 is outside 0 to 4294967295"},
        {BuiltinType::Int64, -3.5, "number -4"},
        {BuiltinType::Int64, 9223372036854775808.0,
         "9.223372036854776e+18 is outside -9223372036854775808 to 9223372036854775807"},
        {BuiltinType::Int64, nan, "nan is not a number"},
        {BuiltinType::UInt64, 9223372036854775808.0, "number 9.2233720368547758e+18"},
        {BuiltinType::UInt64, 18446744073709551616.0, "1.8446744073709552e+19 is outside 0 to 18446744073709551615"},
        {BuiltinType::UInt64, -3.5, "-3.5 is outside 0 to 18446744073709551615"},
        {BuiltinType::UInt64, -0.4, "number 0"},
        {BuiltinType::Float, 0.1, "number 0.10000000149011612"},
        {BuiltinType::Float, 1e300, "1e+300 is outside the range of a float"},
        {BuiltinType::Double, 0.1, "number 0.10000000000000001"},
    };
    for (auto const& c : cases) {
        std::string shown;
        try {
            auto const scalar = OPCUAValueConverter::numberToScalar(c.type, c.written);
            // The type is checked apart from the text, because the same number looks alike in
            // every integer type once it has been read back.
            EXPECT_EQ(scalar.type(), c.type);
            shown = describe(OPCUAValueConverter::opcuaVariantToTagValue(scalar));
        } catch (std::range_error const& refused) {
            shown = refused.what();
        }
        EXPECT_EQ(shown, c.stored) << OpcUa::builtinTypeName(c.type) << " " << c.written;
        try {
            // The same row must hold for an array of one element. It reads back as a scalar, so
            // the expected text is the same, and isArray() is what proves the form.
            auto const element = OPCUAValueConverter::numberToSingleElementArray(c.type, c.written);
            EXPECT_TRUE(element.isArray());
            shown = describe(OPCUAValueConverter::opcuaVariantToTagValue(element));
        } catch (std::range_error const& refused) {
            shown = refused.what();
        }
        EXPECT_EQ(shown, c.stored) << OpcUa::builtinTypeName(c.type) << " " << c.written;
    }
    // These types hold no number, so the call is refused whatever the value; 1 would fit any of
    // the number types.
    for (auto const type : {BuiltinType::Boolean, BuiltinType::String, BuiltinType::Null, BuiltinType::DateTime}) {
        EXPECT_THROW(OPCUAValueConverter::numberToScalar(type, 1), std::runtime_error);
        EXPECT_THROW(OPCUAValueConverter::numberToSingleElementArray(type, 1), std::runtime_error);
    }
}

TEST(OpcuaValueConversionTest, OneElementOfAnArray) {
    auto array = Variant::array<BuiltinType::UInt16>({1, 2, 3, 4});
    // Index 3 is the last of four elements and 65535 the largest UInt16, so this write sits on
    // both limits at once.
    OPCUAValueConverter::setDoubleValueInOpcuaVariant(65535.0, BuiltinType::UInt16, array, 3);
    EXPECT_EQ(describe(OPCUAValueConverter::opcuaVariantToTagValue(array)), "numbers 1 2 3 65535");
    // Past the element's range: refused, the array as it was.
    EXPECT_THROW(OPCUAValueConverter::setDoubleValueInOpcuaVariant(65537.0, BuiltinType::UInt16, array, 2),
                 std::range_error);
    // Cut to 16 bits, 65537 would have been stored as 1. The third element still reads 3, so the
    // check comes before the write.
    EXPECT_EQ(describe(OPCUAValueConverter::opcuaVariantToTagValue(array)), "numbers 1 2 3 65535");
    // The index is signed: 4 is one past the end, and negative numbers must be refused too rather
    // than wrap to some large position.
    for (std::int32_t index : {4, -1, -100}) {
        try {
            OPCUAValueConverter::setDoubleValueInOpcuaVariant(9, BuiltinType::UInt16, array, index);
            FAIL() << index;
        } catch (std::out_of_range const& error) {
            // The exact text is part of what is checked, so a bounds check with other wording
            // would break this test.
            EXPECT_STREQ(error.what(), "view_interface::at");
        }
    }
    // The element type read apart from the array does not match it.
    EXPECT_THROW(OPCUAValueConverter::setDoubleValueInOpcuaVariant(9, BuiltinType::Double, array, 0),
                 std::runtime_error);
    auto floats = Variant::array<BuiltinType::Float>({0, 0});
    OPCUAValueConverter::setDoubleValueInOpcuaVariant(0.1, BuiltinType::Float, floats, 1);
    // Compared with 0.1f and not 0.1: the number is narrowed to the element's type, and the two
    // differ as doubles.
    EXPECT_EQ(floats.elements<BuiltinType::Float>()[1], 0.1f);
    // The refused writes above, by index and by type, left the array as it was.
    EXPECT_EQ(describe(OPCUAValueConverter::opcuaVariantToTagValue(array)), "numbers 1 2 3 65535");
}

TEST(OpcuaParameterTest, TextsOfConnectionParameters) {
    // The values are texts as a user may have typed them; the keys just name the cases.
    DriverParameters const parameters{{"yes", "YES"}, {"on", "on"},   {"one", "1"},    {"false", "False"},
                                      {"empty", ""},  {"n1", "12.7"}, {"n2", "abc"},   {"n3", "-3"},
                                      {"n4", "1e3"},  {"n5", " 42x"}, {"n6", "1e400"}, {"n7", "9999999999"}};
    struct BoolCase {
        char const* key;
        bool fallback;
        bool expected;
    };
    // "YES" and "1" are true, so case does not matter. "on" is no word for true and gives false
    // even with a fallback of true. The fallback applies when the text is empty or the key is
    // missing.
    for (auto const& c :
         {BoolCase{"yes", false, true}, BoolCase{"on", true, false}, BoolCase{"one", false, true},
          BoolCase{"false", true, false}, BoolCase{"empty", true, true}, BoolCase{"missing", true, true}}) {
        EXPECT_EQ(OPCUAConnectionFactory::readBoolFromParameters(parameters, c.key, c.fallback), c.expected) << c.key;
    }
    struct NumberCase {
        char const* key;
        std::uint32_t expected;
    };
    // Fractions are cut, so 12.7 gives 12, and 1e3 is read as 1000. Numbers outside the range stop
    // at its ends: -3 gives 0 and 9999999999 gives 4294967295. A leading blank and trailing
    // letters are ignored, so " 42x" gives 42. The fallback 7 is used for a text with no number,
    // for 1e400, which no double can hold, and for an empty or missing entry.
    for (auto const& c :
         {NumberCase{"n1", 12}, NumberCase{"n2", 7}, NumberCase{"n3", 0}, NumberCase{"n4", 1000}, NumberCase{"n5", 42},
          NumberCase{"n6", 7}, NumberCase{"n7", 4294967295u}, NumberCase{"empty", 7}, NumberCase{"missing", 7}}) {
        EXPECT_EQ(OPCUAConnectionFactory::readNumberFromParameters(parameters, c.key, 7), c.expected) << c.key;
    }
    // The first map holds the service's parameters and the second the connection's. Each setting
    // is read from one of them: useClientCertificate stands in both with opposite values to show
    // which one counts, and readAccess stands in the map where it is not looked for.
    auto const config = OPCUAConnectionFactory::readConfigParameters(
        {{"useClientCertificate", "true"}, {"readAccess", "true"}},
        {{"url", "opc.tcp://x"}, {"password", "p"}, {"writesingle", "0"}, {"useClientCertificate", "false"}});
    EXPECT_EQ(config.url, "opc.tcp://x");
    // The connection names no user, and the missing key gives an empty text rather than an error.
    EXPECT_TRUE(config.user.empty());
    EXPECT_TRUE(config.useClientCertificate);  // a service parameter
    EXPECT_FALSE(config.readAccess);           // a connection parameter
    EXPECT_FALSE(config.writesingle);
}

}  // namespace
}  // namespace OstrelIot::DriverOpcua
