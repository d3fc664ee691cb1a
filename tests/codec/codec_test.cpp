/*
 * Checks the Modbus frame helpers: hex text to bytes and back, the 16-bit CRC, whole frames, and
 * comma lists of integers. Most cases are rows of a table: a struct holds input and expected
 * result, a fixture takes one row as its parameter, and the row's name ends the test's name, so it
 * must be unique in its table and hold only letters, digits and underscores. In the tables the
 * expected CRC bytes are constants, so the CRC code is not compared with itself there.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kv52::codec {
namespace {

// ---- GetByteArrForHexString --------------------------------------------------------------

struct HexTextCase {
    const char* name;
    std::string text;
    std::string delimiter;
    Bytes expected;  // empty: the text is refused and gives no bytes
};

class HexTextTest : public ::testing::TestWithParam<HexTextCase> {};

// The two parsers tell a refusal differently: one gives no bytes, the other an empty optional. An
// empty expected value therefore means a refusal for both, and no row can stand for a text that
// parses to zero bytes.
TEST_P(HexTextTest, ParsesOrRefusesWhole) {
    const auto& c = GetParam();
    EXPECT_EQ(GetByteArrForHexString(c.text, c.delimiter), c.expected);
    const auto strict = ParseHexText(c.text, c.delimiter);
    EXPECT_EQ(strict.has_value(), !c.expected.empty());
    if (strict) {
        EXPECT_EQ(*strict, c.expected);
    }
}

// A text is taken or refused as a whole: in "01 100" the second token is 256, above FF, so the
// good 01 before it is not kept either. The value decides, not the number of digits, so "0000ff"
// is still the one byte FF.
INSTANTIATE_TEST_SUITE_P(
    Rows, HexTextTest,
    ::testing::Values(
        HexTextCase{"OuterSpacesDropped", "  01 03 00 1f 00 01 ", " ", {0x01, 0x03, 0x00, 0x1F, 0x00, 0x01}},
        HexTextCase{"UpperCase", "AA", " ", {0xAA}},
        HexTextCase{"LowerCase", "aa", " ", {0xAA}},
        HexTextCase{"MixedCaseTail", "01 10 00 DC 00 20 40", " ", {0x01, 0x10, 0x00, 0xDC, 0x00, 0x20, 0x40}},
        HexTextCase{"OneToken", "7f", " ", {0x7F}},
        HexTextCase{"SingleDigit", "7", " ", {0x07}},
        HexTextCase{"LeadingZerosReadTheSame", "001f 0000ff", " ", {0x1F, 0xFF}},
        HexTextCase{"OtherDelimiter", "01,ff", ",", {0x01, 0xFF}},
        HexTextCase{"TabIsNotTrimmed", "\t01", " ", {}},
        HexTextCase{"EmptyText", "", " ", {}},
        HexTextCase{"OnlySpaces", "    ", " ", {}},
        HexTextCase{"EmptyTokenBetweenTwoDelimiters", "01  03", " ", {}},
        HexTextCase{"NonHexToken", "01 0g", " ", {}},
        HexTextCase{"PrefixedToken", "0x1f", " ", {}},
        HexTextCase{"SignedToken", "-1", " ", {}},
        HexTextCase{"TokenAboveFF", "01 100", " ", {}},
        HexTextCase{"HugeToken", "ffffffffffffffffffff", " ", {}},
        HexTextCase{"EmptyDelimiter", "01 02", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- GetCRC / CheckCRC / framing, cross-checked -------------------------------------------

// Frames built by pymodbus 3.0.0rc1 (Debian python3-pymodbus, ModbusRtuFramer.buildPacket of
// ReadHoldingRegistersRequest / WriteSingleRegisterRequest / WriteMultipleRegistersRequest),
// written here as command text and the two CRC bytes the framer appended.
struct FrameCase {
    const char* name;
    std::string commandText;
    std::uint8_t crcL;
    std::uint8_t crcH;
};

// Writes 32 registers from 00DC: the count is 0020 and the byte count 40 is 64 = 32 * 2. The loop
// adds those 64 bytes to the 7 before them; another loop count needs both numbers changed.
std::string AllChannelWriteText() {
    std::string s = "01 10 00 DC 00 20 40";
    for (int i = 0; i < 32; ++i) s += " 00 03";
    return s;
}

class FrameVectorTest : public ::testing::TestWithParam<FrameCase> {};

// Takes one command text through GetCRC, FrameCommandText, AppendCRC and CheckCRC and holds each
// to the same two constants, so an error shared by building and checking still shows.
TEST_P(FrameVectorTest, MatchesIndependentFramer) {
    const auto& c = GetParam();
    const Bytes payload = GetByteArrForHexString(c.commandText, " ");
    ASSERT_FALSE(payload.empty());

    std::uint8_t lo = 0, hi = 0;
    GetCRC(payload, static_cast<std::int16_t>(payload.size()), lo, hi);
    EXPECT_EQ(lo, c.crcL);
    EXPECT_EQ(hi, c.crcH);

    Bytes expected = payload;
    // The low CRC byte goes first on the line, as Modbus RTU orders it.
    expected.push_back(c.crcL);
    expected.push_back(c.crcH);
    EXPECT_EQ(FrameCommandText(c.commandText), expected);
    EXPECT_EQ(AppendCRC(payload), expected);
    EXPECT_TRUE(CheckCRC(expected, static_cast<std::int16_t>(expected.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Pymodbus, FrameVectorTest,
    ::testing::Values(FrameCase{"ReadStation1Reg1F", "01 03 00 1f 00 01", 0xB5, 0xCC},
                      FrameCase{"ReadBroadcast5Regs", "00 03 00 00 00 05", 0x84, 0x18},
                      FrameCase{"ReadCh3Temperature", "01 03 00 2A 00 01", 0xA5, 0xC2},
                      FrameCase{"ReadStation247", "f7 03 01 00 00 01", 0x91, 0x60},
                      FrameCase{"WriteSingleNegative", "01 06 00 30 ff fe", 0x49, 0xB5},
                      FrameCase{"WriteSingleStation17", "11 06 00 ab 12 34", 0xF7, 0xCD},
                      FrameCase{"WriteAll32Channels", AllChannelWriteText(), 0xBB, 0x19},
                      FrameCase{"WriteTwoRegsStation255", "ff 10 00 10 00 02 04 80 00 7f ff", 0x8C, 0xF8}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw CRC vectors from pymodbus.utilities.computeCRC (same package and version).
struct CrcCase {
    const char* name;
    Bytes data;
    // How many leading bytes the CRC covers; signed, so rows may go below zero as well as past the
    // end of data.
    std::int16_t nums;
    std::uint8_t crcL;
    std::uint8_t crcH;
};

Bytes AllByteValues() {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

class CrcTest : public ::testing::TestWithParam<CrcCase> {};

TEST_P(CrcTest, CoversTheFirstNumsBytes) {
    const auto& c = GetParam();
    // Starting from 0 makes the FF FF rows fail if GetCRC leaves its outputs unwritten.
    std::uint8_t lo = 0, hi = 0;
    GetCRC(c.data, c.nums, lo, hi);
    EXPECT_EQ(lo, c.crcL);
    EXPECT_EQ(hi, c.crcH);
}

const Bytes kDigits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The Modbus CRC starts at FFFF, so a count of zero or less yields FF FF. OnlyLeadingBytes passes
// 8 bytes with a count of 6 and gets B5 CC, the very two bytes left out.
INSTANTIATE_TEST_SUITE_P(
    Rows, CrcTest,
    ::testing::Values(
        CrcCase{"CheckInput", kDigits, 9, 0x37, 0x4B},
        CrcCase{"OneByte", {0x01}, 1, 0x7E, 0x80},
        CrcCase{"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF}, 4, 0x01, 0xB0},
        CrcCase{"AllByteValues", AllByteValues(), 256, 0x6C, 0xDE},
        CrcCase{"OnlyLeadingBytes", {0x01, 0x03, 0x00, 0x1F, 0x00, 0x01, 0xB5, 0xCC}, 6, 0xB5, 0xCC},
        CrcCase{"ZeroCoversNothing", {0x01, 0x02}, 0, 0xFF, 0xFF},
        CrcCase{"NegativeCoversNothing", {0x01, 0x02}, -5, 0xFF, 0xFF},
        CrcCase{"EmptyFrame", {}, 0, 0xFF, 0xFF},
        // A count beyond the frame covers the whole frame and nothing past it.
        CrcCase{"NumsBeyondFrame", kDigits, 300, 0x37, 0x4B},
        CrcCase{"NumsBeyondEmptyFrame", {}, 32767, 0xFF, 0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
    const char* name;
    Bytes data;
    // Unlike the count in CrcCase, this one includes the two CRC bytes: 8 for a request of 6 bytes
    // plus CRC.
    std::int16_t nums;
    bool expected;
};

const Bytes kRequest = {0x01, 0x03, 0x00, 0x1F, 0x00, 0x01, 0xB5, 0xCC};

// Takes the frame by value, so the shared kRequest stays as it is; i must lie inside the frame,
// since the index is not checked.
Bytes WithByte(Bytes b, std::size_t i, std::uint8_t v) {
    b[i] = v;
    return b;
}

class CheckCrcTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckCrcTest, Answers) {
    const auto& c = GetParam();
    const Bytes before = c.data;
    EXPECT_EQ(CheckCRC(c.data, c.nums), c.expected);
    EXPECT_EQ(c.data, before);
}

// FF FF is the CRC of no bytes at all, yet a count of 2 must fail: a frame needs at least one byte
// before its CRC. A count past the end also fails, where GetCRC would stop at the end and still
// give a result.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckCrcTest,
    ::testing::Values(
        CheckCase{"Good", kRequest, 8, true},
        CheckCase{"FirstByteChanged", WithByte(kRequest, 0, 0x02), 8, false},
        CheckCase{"MiddleByteChanged", WithByte(kRequest, 3, 0x20), 8, false},
        CheckCase{"CrcLowChanged", WithByte(kRequest, 6, 0xB4), 8, false},
        CheckCase{"CrcHighChanged", WithByte(kRequest, 7, 0xCD), 8, false},
        CheckCase{"CrcSwapped", {0x01, 0x03, 0x00, 0x1F, 0x00, 0x01, 0xCC, 0xB5}, 8, false},
        CheckCase{"TrailingBytesIgnored", {0x01, 0x03, 0x00, 0x1F, 0x00, 0x01, 0xB5, 0xCC, 0x77}, 8, true},
        CheckCase{"NumsTwoNeverPasses", {0xFF, 0xFF}, 2, false},
        CheckCase{"NumsZero", kRequest, 0, false},
        CheckCase{"NumsNegative", kRequest, -1, false},
        // The CRC of the single byte 01 is 7E 80 on the line (pymodbus).
        CheckCase{"NumsThreeChecksFirstByte", {0x01, 0x7E, 0x80}, 3, true},
        CheckCase{"NumsThreeWrong", {0x01, 0x80, 0x7E}, 3, false},
        CheckCase{"NumsBeyondFrame", kRequest, 9, false},
        CheckCase{"NumsBeyondEmptyFrame", {}, 100, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused text must give an empty frame, not the bare CRC FF FF of an empty payload.
TEST(FrameCommandText, TextWithoutBytesGivesNothingToSend) {
    for (const char* text : {"", "   ", "01  02", "zz", "01 100"}) {
        EXPECT_TRUE(FrameCommandText(text).empty()) << text;
    }
}

// The payload is 1 + 40000 = 40001 bytes, above the 32767 an int16 can hold; cast to one it would
// be -25535, a count that covers nothing. The expected CRC therefore comes from Crc16, called with
// the full size.
TEST(FrameCommandText, CrcCoversFramesLongerThanASixteenBitCount) {
    std::string text = "01";
    for (int i = 0; i < 40000; ++i) text += " 5a";
    const Bytes frame = FrameCommandText(text);
    ASSERT_EQ(frame.size(), 40003u);
    const std::uint16_t crc = Crc16(frame.data(), frame.size() - 2);
    EXPECT_EQ(frame[frame.size() - 2], crc & 0xFF);
    EXPECT_EQ(frame[frame.size() - 1], crc >> 8);
    EXPECT_EQ(Crc16(frame.data(), frame.size()), 0) << "a whole frame checks to zero";
}

// ---- GetHEXString ---------------------------------------------------------------------------

TEST(GetHEXString, DumpsTwoUpperCaseDigitsPerByte) {
    const struct {
        Bytes data;
        std::string text;
    } rows[] = {
        {{0x00, 0x0A, 0xFF}, "00 0A FF"},
        {{0x7F}, "7F"},
        {{}, ""},
        {kRequest, "01 03 00 1F 00 01 B5 CC"},
        {{0xab, 0xcd, 0xef}, "AB CD EF"},
    };
    for (const auto& r : rows) EXPECT_EQ(GetHEXString(r.data), r.text);
}

TEST(GetHEXString, RoundTripsThroughTheParser) {
    const Bytes all = AllByteValues();
    EXPECT_EQ(GetByteArrForHexString(GetHEXString(all), " "), all);
}

// ---- initArr_Long ---------------------------------------------------------------------------

struct ListCase {
    const char* name;
    std::string text;
    std::vector<std::int32_t> expected;
};

class IntListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(IntListTest, OneElementPerPiece) { EXPECT_EQ(initArr_Long(GetParam().text), GetParam().expected); }

// Commas alone decide the count: "1,,3," has four pieces and an empty text has one. 2147483648 is
// one above the largest int32 and reads as 0, not as the nearest limit.
INSTANTIATE_TEST_SUITE_P(
    Rows, IntListTest,
    ::testing::Values(
        ListCase{"ScannerRates",
                 "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200",
                 {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200}},
        ListCase{"OneNumber", "9600", {9600}},
        ListCase{"Signs", "-5,+7", {-5, 7}},
        ListCase{"Int32Limits", "2147483647,-2147483648", {std::numeric_limits<std::int32_t>::max(),
                                                           std::numeric_limits<std::int32_t>::min()}},
        ListCase{"SpacesAroundPieces", " 1 , 2", {1, 2}},
        // Pieces that are not a decimal signed 32-bit number read as 0; the count is kept.
        ListCase{"EmptyText", "", {0}},
        ListCase{"EmptyPieces", "1,,3,", {1, 0, 3, 0}},
        ListCase{"NotDecimal", "12a,0x10,abc", {0, 0, 0}},
        ListCase{"DoubleSign", "+-5,--5,++5", {0, 0, 0}},
        ListCase{"Fraction", "1.5", {0}},
        ListCase{"OutOfRange", "2147483648,-2147483649,99999999999999999999", {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv52::codec
