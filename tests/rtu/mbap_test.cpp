// Modbus TCP framing against an independent framer, and the stream rules a gateway's reader
// keeps (a frame in pieces, frames back to back, what is not Modbus TCP).
#include "rtu/mbap.h"

#include <gtest/gtest.h>

#include "rtu/rtu.h"

namespace kv52::rtu::mbap {
namespace {

// Checks the conversion between a Modbus PDU, its TCP frame and its RTU frame against expected
// bytes written as hex text. The framing table runs its messages through Encode, ToRtu and
// FromRtu, then feeds the TCP bytes to TakeFrame and compares the parts that come out. TakeFrame
// works on a buffer the caller keeps: a whole frame is removed from its front, while NeedMore and
// Broken leave its size as it was. The other tests cover cut and malformed streams, the longest
// PDU, and RTU input that FromRtu answers with an empty result.
Bytes Hex(const char* text) {
    return codec::GetByteArrForHexString(text, " ");
}

// Frames built by pymodbus 3.0 (Debian python3-pymodbus): ModbusSocketFramer.buildPacket and
// ModbusRtuFramer.buildPacket of one message with its unit_id and transaction_id.
struct FramingCase {
    const char* name;
    std::uint16_t transaction;
    std::uint8_t unit;
    // Function code and data only; the unit travels separately and the CRC belongs to the RTU form
    // alone.
    const char* pdu;
    const char* pymodbusMbap;
    const char* pymodbusRtu;
};

// In ReadHolding, 12 34 is the transaction, 00 00 the protocol and 00 06 the length: one unit byte
// plus five PDU bytes. The RTU form has none of those six bytes and ends in a CRC instead.
const FramingCase kFramings[] = {
    {"ReadHolding", 0x1234, 5, "03 00 28 00 20", "12 34 00 00 00 06 05 03 00 28 00 20",
     "05 03 00 28 00 20 C5 9E"},
    {"ReadOfUnit0", 0x0000, 0, "03 00 00 00 7D", "00 00 00 00 00 06 00 03 00 00 00 7D",
     "00 03 00 00 00 7D 84 3A"},
    {"WriteSingleHighest", 0xFFFF, 247, "06 01 F4 FF FE", "FF FF 00 00 00 06 F7 06 01 F4 FF FE",
     "F7 06 01 F4 FF FE 1D 22"},
    {"WriteMultiple", 0x0001, 1, "10 00 DC 00 02 04 00 03 80 00",
     "00 01 00 00 00 0B 01 10 00 DC 00 02 04 00 03 80 00",
     "01 10 00 DC 00 02 04 00 03 80 00 6F 66"},
    {"ReadReply", 0x0007, 9, "03 04 00 FA FF 38", "00 07 00 00 00 07 09 03 04 00 FA FF 38",
     "09 03 04 00 FA FF 38 13 E0"},
    {"TargetFailed", 0x0102, 9, "83 0B", "01 02 00 00 00 03 09 83 0B", "09 83 0B 81 35"},
    {"PathUnavailable", 0x8000, 0, "90 0A", "80 00 00 00 00 03 00 90 0A", "00 90 0A 9D C7"},
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, BuildsAndReadsWhatPymodbusBuilds) {
    const FramingCase& c = GetParam();
    const Bytes pdu = Hex(c.pdu);
    const Bytes mbap = Hex(c.pymodbusMbap);
    const Bytes rtu = Hex(c.pymodbusRtu);
    EXPECT_EQ(codec::GetHEXString(Encode(c.transaction, c.unit, pdu)), c.pymodbusMbap);
    EXPECT_EQ(codec::GetHEXString(ToRtu(c.unit, pdu)), c.pymodbusRtu);
    EXPECT_EQ(codec::GetHEXString(FromRtu(rtu, c.transaction, c.unit)), c.pymodbusMbap);

    // A copy, since TakeFrame erases what it takes from the buffer it is given.
    Bytes stream = mbap;
    Frame f;
    ASSERT_EQ(TakeFrame(stream, f), Take::Frame);
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(f.transaction, c.transaction);
    EXPECT_EQ(f.unit, c.unit);
    EXPECT_EQ(f.pdu, pdu);
}

INSTANTIATE_TEST_SUITE_P(Pymodbus, FramingTest, ::testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TakeFrame, WaitsForAWholeFrameAndTakesFramesOneByOne) {
    const Bytes first = Hex("00 01 00 00 00 06 05 03 00 28 00 20");
    const Bytes second = Hex("00 02 00 00 00 03 09 83 0B");
    Bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    // Every cut of the stream: nothing is taken until a frame is whole.
    for (std::size_t cut = 0; cut < first.size(); ++cut) {
        Bytes stream(whole.begin(), whole.begin() + static_cast<long>(cut));
        Frame f;
        EXPECT_EQ(TakeFrame(stream, f), Take::NeedMore) << cut;
        // The partial bytes must stay, because a reader appends the next piece to the same buffer.
        EXPECT_EQ(stream.size(), cut);
    }
    Frame f;
    ASSERT_EQ(TakeFrame(whole, f), Take::Frame);
    EXPECT_EQ(f.transaction, 1);
    // Works only if the first call removed exactly its 12 bytes; one more or less would shift the
    // second header.
    ASSERT_EQ(TakeFrame(whole, f), Take::Frame);
    EXPECT_EQ(f.transaction, 2);
    EXPECT_EQ(f.pdu, Hex("83 0B"));
    // An emptied buffer is an ordinary wait for input, not a broken stream.
    EXPECT_EQ(TakeFrame(whole, f), Take::NeedMore);
}

struct BrokenCase {
    const char* name;
    const char* stream;
};

// A wrong protocol field is judged from four bytes, before any length has come. Length 0 lacks
// even the unit, and length 1 holds the unit but no function code. Length 0xFF would leave 254
// bytes of PDU, one above the Modbus limit of 253, and is refused although the body has not
// arrived.
const BrokenCase kBroken[] = {
    {"ProtocolNotModbus", "00 01 00 01 00 06 05 03 00 28 00 20"},
    {"ProtocolKnownWrongEarly", "00 01 12 00"},
    {"LengthWithoutPdu", "00 01 00 00 00 01 05"},
    {"LengthZero", "00 01 00 00 00 00 05"},
    {"LengthAboveAnyPdu", "00 01 00 00 00 FF 05 03"},
};

class BrokenTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenTest, IsNotModbusTcpAndNothingIsTaken) {
    Bytes stream = Hex(GetParam().stream);
    const std::size_t before = stream.size();
    Frame f;
    EXPECT_EQ(TakeFrame(stream, f), Take::Broken);
    EXPECT_EQ(stream.size(), before);
}

INSTANTIATE_TEST_SUITE_P(Streams, BrokenTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TakeFrame, TakesTheLongestPdu) {
    Bytes pdu(kMaxPdu, 0x00);
    // The rest stays zero, which is no valid write, yet the frame is taken: framing does not judge
    // the PDU's content.
    pdu[0] = 0x10;
    Bytes stream = Encode(1, 1, pdu);
    Frame f;
    ASSERT_EQ(TakeFrame(stream, f), Take::Frame);
    EXPECT_EQ(f.pdu.size(), kMaxPdu);
}

TEST(FromRtu, RefusesWhatIsNoWholeRtuFrame) {
    const Bytes good = Hex("05 03 00 28 00 20 C5 9E");
    Bytes badCrc = good;
    badCrc.back() ^= 1;
    EXPECT_TRUE(FromRtu(badCrc, 1, 5).empty());
    // Three bytes cannot hold a station, a function and a two-byte CRC.
    EXPECT_TRUE(FromRtu(Hex("05 03 C5"), 1, 5).empty());
    Bytes tooLong(kMaxPdu + 2, 0x00);  // station and a PDU one byte too long
    tooLong[1] = 0x10;
    // The CRC is correct here, so the length alone must cause the refusal.
    EXPECT_TRUE(FromRtu(codec::AppendCRC(tooLong), 1, 5).empty());
    // The unit is the caller's: a gateway's URL may name another than the station.
    EXPECT_EQ(FromRtu(good, 1, 7)[6], 7);
}

}  // namespace
}  // namespace kv52::rtu::mbap
