/*
 * Drives ModuleModel with whole RTU frames and checks both the bytes it answers and the state it
 * is left in. Frames written as text mostly pass through Reply, which turns a hex dump into bytes,
 * calls handle and gives back the answer as a dump or a silence marker; other tests build the
 * bytes and call handle themselves. State is then read past the frame layer, through readRegister,
 * the line settings, counters and live values. Each case builds its own model, so no write carries
 * over to another. Time is an argument in milliseconds, not a clock, so drifting values and time
 * windows repeat exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "module/register_map.h"
#include "hex.h"
#include "sim/module_model.h"

namespace kv52::sim {
namespace {

using test::Dump;
using test::Hex;

// Sets only station and seed and leaves the rest at the defaults of ModelConfig. With no arguments
// the line settings must equal LineSettings{}, because the restart test compares against that.
ModelConfig Config(std::uint8_t station = 1, std::uint64_t seed = 1) {
    ModelConfig c;
    c.line.station = station;
    c.seed = seed;
    return c;
}

// The comparison is made on text, so an expected frame must be spelled as Dump spells it:
// upper-case pairs with single spaces. "(silent)" is no hex dump, so a missing reply cannot be
// mistaken for a frame.
std::string Reply(ModuleModel& m, std::string_view request, std::uint64_t nowMs = 100) {
    const auto r = m.handle(Hex(request), nowMs);
    return r ? Dump(*r) : "(silent)";
}

// Request and reply frames; the CRCs come from pymodbus, not from our codec.
struct Exchange {
    const char* name;
    // The whole frame with its CRC, low byte first: the station read ends in E4 0C, and the same
    // frame ending in 0C E4 is listed below as one that gets no answer.
    const char* request;
    const char* reply;  // "" when the module stays silent
};

// An exception reply is the function code with 0x80 added, then a code: 1 for an unknown function,
// 2 for an address, 3 for a value or quantity. Reading 126 registers from address 0 gives 83 03
// although the range also crosses a gap, since the quantity is judged first. Rows do not build on
// each other: a write in one is not seen by the next.
const Exchange kExchanges[] = {
    {"station", "01 03 00 1E 00 01 E4 0C", "01 03 02 00 01 79 84"},
    {"baud index", "01 03 00 1F 00 01 B5 CC", "01 03 02 00 05 78 47"},
    {"stop and parity", "01 03 00 22 00 02 64 01", "01 03 04 00 00 00 00 FA 33"},
    {"restart register reads 0", "01 03 00 25 00 01 95 C1", "01 03 02 00 00 B8 44"},
    {"reset register reads 0", "01 03 01 09 00 01 55 F4", "01 03 02 00 00 B8 44"},
    {"offset CH1", "01 03 01 F4 00 01 C4 04", "01 03 02 00 00 B8 44"},
    {"K CH32", "01 03 06 23 00 01 75 48", "01 03 02 27 10 A2 78"},
    {"B CH1", "01 03 05 F0 00 01 84 F5", "01 03 02 0F 6E 3C 58"},
    {"B CH17", "01 03 06 2C 00 01 45 4B", "01 03 02 0F 6E 3C 58"},
    {"type CH1", "01 03 00 DC 00 01 45 F0", "01 03 02 00 00 B8 44"},
    {"enable CH32", "01 03 02 77 00 01 35 A8", "01 03 02 00 01 79 84"},
    {"probe at address 0", "00 03 00 00 00 05 84 18", "00 03 0A 4B 56 35 32 01 00 00 20 00 01 93 96"},
    {"address 0 write", "00 06 02 58 00 00 08 70", "00 06 02 58 00 00 08 70"},
    {"offset -1.5", "01 06 01 F4 FF F1 49 B0", "01 06 01 F4 FF F1 49 B0"},
    {"type NTC CH2", "01 06 00 DD 00 1F 58 38", "01 06 00 DD 00 1F 58 38"},
    {"type RES CH2", "01 06 00 DD 00 1E 99 F8", "01 06 00 DD 00 1E 99 F8"},
    {"K 65535 CH32", "01 06 06 23 FF FF 79 38", "01 06 06 23 FF FF 79 38"},
    {"B CH32", "01 06 06 3B 80 00 99 4F", "01 06 06 3B 80 00 99 4F"},
    {"stop 2.0", "01 06 00 22 00 02 A8 01", "01 06 00 22 00 02 A8 01"},
    {"parity EVEN", "01 06 00 23 00 02 F9 C1", "01 06 00 23 00 02 F9 C1"},
    {"baud 115200", "01 06 00 1F 00 0B F9 CB", "01 06 00 1F 00 0B F9 CB"},
    {"station 247", "01 06 00 1E 00 F7 A8 4A", "01 06 00 1E 00 F7 A8 4A"},
    {"write two types", "01 10 00 DC 00 02 04 00 1E 00 1F DF 68", "01 10 00 DC 00 02 80 32"},
    {"function 04", "01 04 00 00 00 01 31 CA", "01 84 01 82 C0"},
    {"function 01", "01 01 00 00 00 08 3D CC", "01 81 01 81 90"},
    {"function 2B", "01 2B 0E 01 00 70 77", "01 AB 01 9E F0"},
    {"read gap 0x0024", "01 03 00 24 00 01 C4 01", "01 83 02 C0 F1"},
    {"read 0x0005", "01 03 00 05 00 01 94 0B", "01 83 02 C0 F1"},
    {"read across gap", "01 03 00 20 00 06 C4 02", "01 83 02 C0 F1"},
    {"read past resistance", "01 03 06 82 00 0A 65 6D", "01 83 02 C0 F1"},
    {"read past 0xFFFF", "01 03 FF FF 00 02 C4 2F", "01 83 02 C0 F1"},
    {"read quantity 0", "01 03 00 1E 00 00 25 CC", "01 83 03 01 31"},
    {"read quantity 126", "01 03 00 00 00 7E C5 EA", "01 83 03 01 31"},
    {"write temperature", "01 06 00 28 00 01 C8 02", "01 86 02 C3 A1"},
    {"write resistance", "01 06 06 68 00 01 C9 5E", "01 86 02 C3 A1"},
    {"write random ID", "01 06 00 21 12 34 D4 B7", "01 86 02 C3 A1"},
    {"write module temp", "01 06 00 20 00 01 49 C0", "01 86 02 C3 A1"},
    {"write ident", "01 06 00 00 00 01 48 0A", "01 86 02 C3 A1"},
    {"write gap", "01 06 00 24 00 01 08 01", "01 86 02 C3 A1"},
    {"type code 5", "01 06 00 DC 00 05 88 33", "01 86 03 02 61"},
    {"type code 2", "01 06 00 DC 00 02 C9 F1", "01 86 03 02 61"},
    {"enable 2", "01 06 02 58 00 02 88 60", "01 86 03 02 61"},
    {"baud 12", "01 06 00 1F 00 0C B8 09", "01 86 03 02 61"},
    {"baud 0", "01 06 00 1F 00 00 B8 0C", "01 86 03 02 61"},
    {"baud 1", "01 06 00 1F 00 01 79 CC", "01 86 03 02 61"},
    {"stop 3", "01 06 00 22 00 03 69 C1", "01 86 03 02 61"},
    {"parity 3", "01 06 00 23 00 03 38 01", "01 86 03 02 61"},
    {"station 0", "01 06 00 1E 00 00 E9 CC", "01 86 03 02 61"},
    {"station 248", "01 06 00 1E 00 F8 E8 4E", "01 86 03 02 61"},
    {"station 300", "01 06 00 1E 01 2C E9 81", "01 86 03 02 61"},
    {"restart wrong value", "01 06 00 25 12 34 95 76", "01 86 03 02 61"},
    {"reset wrong value", "01 06 01 09 12 34 55 43", "01 86 03 02 61"},
    {"0x10 quantity 0", "01 10 00 DC 00 00 00 32 C0", "01 90 03 0C 01"},
    {"0x10 byte count odd", "01 10 00 DC 00 01 03 00 00 00 CC 4B", "01 90 03 0C 01"},
    {"0x10 byte count short", "01 10 00 DC 00 02 02 00 00 B5 48", "01 90 03 0C 01"},
    {"0x10 over read-only", "01 10 00 27 00 02 04 00 00 00 00 B0 51", "01 90 02 CD C1"},
    {"0x10 past map", "01 10 00 FA 00 03 06 00 00 00 00 00 00 C3 63", "01 90 02 CD C1"},
    {"0x10 bad type", "01 10 00 DC 00 02 04 00 01 00 07 EE A4", "01 90 03 0C 01"},
    {"read frame of 9 bytes", "01 03 00 1E 00 01 00 0C 4B", "01 83 03 01 31"},
    {"other station", "02 03 00 1E 00 01 E4 3F", ""},
    {"station 255", "FF 03 00 1E 00 01 F1 D2", ""},
    {"bad CRC", "01 03 00 1E 00 01 E4 0D", ""},
    {"CRC bytes swapped", "01 03 00 1E 00 01 0C E4", ""},
    {"three bytes", "01 83 02", ""},
    {"nothing", "", ""},
};

// gtest finds this overload by argument lookup and prints the row's name in a failure, not the raw
// bytes of the struct.
void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

class ModelExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(ModelExchange, AnswersAsTheModule) {
    ModuleModel m(Config());
    const Exchange& e = GetParam();
    // An empty expected reply is turned into the marker that Reply returns when handle gives no
    // frame.
    EXPECT_EQ(Reply(m, e.request), *e.reply ? e.reply : "(silent)") << e.name;
}

// No name generator is passed, so gtest numbers the tests by row index. The row names contain
// spaces, which gtest does not accept in test names; they show up through PrintTo.
INSTANTIATE_TEST_SUITE_P(Frames, ModelExchange, ::testing::ValuesIn(kExchanges));

// A write is seen by the next read of the same register, whatever range it lies in.
struct WriteBack {
    const char* request;
    // Address and value repeat bytes 2 to 5 of the request and must be kept in step with it: 01 F4
    // FF F1 is the value 0xFFF1 for register 0x01F4.
    std::uint16_t address;
    std::uint16_t value;
};

void PrintTo(const WriteBack& w, std::ostream* os) { *os << w.request; }

class ModelWriteBack : public ::testing::TestWithParam<WriteBack> {};

// The rows for station, baud, stop and parity read back the new value at once, although the line
// in use changes only at a restart.
TEST_P(ModelWriteBack, ReadsBackWhatWasWritten) {
    ModuleModel m(Config());
    const WriteBack& w = GetParam();
    // A successful 0x06 write is answered by its own echo, so the request serves as the expected
    // reply. A refused write stops the test here, before a read that would prove nothing.
    ASSERT_EQ(Reply(m, w.request), w.request);
    EXPECT_EQ(m.readRegister(w.address, 200), w.value);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, ModelWriteBack,
    ::testing::Values(WriteBack{"01 06 01 F4 FF F1 49 B0", 0x01F4, 0xFFF1},
                      WriteBack{"01 06 00 DD 00 1F 58 38", 0x00DD, 31},
                      WriteBack{"01 06 06 23 FF FF 79 38", 0x0623, 0xFFFF},
                      WriteBack{"01 06 06 3B 80 00 99 4F", 0x063B, 0x8000},
                      WriteBack{"01 06 00 22 00 02 A8 01", 0x0022, 2},
                      WriteBack{"01 06 00 23 00 02 F9 C1", 0x0023, 2},
                      WriteBack{"01 06 00 1F 00 0B F9 CB", 0x001F, 11},
                      WriteBack{"01 06 00 1E 00 F7 A8 4A", 0x001E, 247},
                      WriteBack{"00 06 02 58 00 00 08 70", 0x0258, 0}));

TEST(ModelReads, QuantityIsCheckedBeforeAddresses) {
    // No 125 registers in a row exist, so the largest legal read still meets a gap.
    ModuleModel m(Config());
    // 0x7D is 125 registers: it passes the quantity check and fails on the addresses with code 2.
    // The next request asks for 126 from the same start and gets code 3, which shows which check
    // comes first.
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(Hex("01 03 01 F4 00 7D")))), "01 83 02 C0 F1");
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(Hex("01 03 01 F4 00 7E")))), "01 83 03 01 31");
    // 0x7B is 123 registers and 0xF6 their 246 data bytes. With 7 bytes of head and 2 of CRC the
    // frame is 255 bytes long, so it is still handled and fails only on its addresses.
    Bytes longWrite = Hex("01 10 01 F4 00 7B F6");
    longWrite.resize(longWrite.size() + 246, 0);
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(longWrite))), "01 90 02 CD C1");
    // 124 registers, but the byte count stays at 246 so that the frame keeps its 255 bytes. It is
    // therefore still a frame and gets an exception, not silence.
    longWrite = Hex("01 10 01 F4 00 7C F6");
    longWrite.resize(longWrite.size() + 246, 0);
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(longWrite))), "01 90 03 0C 01");
    // 124 registers with their 248 bytes make 257: longer than any RTU frame, so no frame.
    longWrite = Hex("01 10 01 F4 00 7C F8");
    longWrite.resize(longWrite.size() + 248, 0);
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(longWrite))), "(silent)");
}

TEST(ModelReads, BlockReadsMatchSingleReads) {
    ModuleModel m(Config());
    // The block read and the single reads use the same time, because temperatures move with time
    // and would otherwise differ for a good reason.
    const auto r = m.handle(codec::AppendCRC(Hex("01 03 00 28 00 20")), 5000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u + 64 + 2);
    for (int i = 0; i < 32; ++i) {
        // Registers travel high byte first after three bytes of head, so register 1 is in bytes 5
        // and 6. The shift binds tighter than the OR, so no inner brackets are needed.
        const int v = (*r)[3 + 2 * i] << 8 | (*r)[4 + 2 * i];
        EXPECT_EQ(v, *m.readRegister(static_cast<std::uint16_t>(0x28 + i), 5000)) << i;
    }
}

TEST(ModelReads, EveryRegisterOfTheMapReads) {
    ModuleModel m(Config());
    const auto all = m.snapshot(0);
    // 5 ident + 8 module-wide + 7 per-channel values (B in two halves)
    EXPECT_EQ(all.size(), 5u + 8u + 7u * 32u);
    // Each address from the snapshot is read again through the frame path with quantity 1. Only
    // the function byte is checked: 0x03 is a normal reply, while a refused read would carry 0x83.
    for (const auto& [address, value] : all) {
        const Bytes req = codec::AppendCRC(
            {1, 3, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), 0, 1});
        const auto r = m.handle(req, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)[1], 0x03) << address;
    }
}

// The all-channel frames of the window, CRCs as the window puts them on the line.
struct AllChannelWrite {
    const char* name;
    // Station, function, first address, quantity and byte count: seven bytes, without the data.
    const char* header;
    const char* pair;
    // Must agree with the header: quantity 0x20 means 32 pairs and byte count 0x40, quantity 0x10
    // means 16 pairs and byte count 0x20.
    int repeats;
    const char* crc;
    std::uint16_t firstRegister;
    std::uint16_t value;
};

void PrintTo(const AllChannelWrite& w, std::ostream* os) { *os << w.name; }

class ModelAllChannels : public ::testing::TestWithParam<AllChannelWrite> {};

TEST_P(ModelAllChannels, LandInTheirRegisters) {
    const AllChannelWrite& w = GetParam();
    Bytes req = Hex(w.header);
    const Bytes pair = Hex(w.pair);
    for (int i = 0; i < w.repeats; ++i) req.insert(req.end(), pair.begin(), pair.end());
    const Bytes crc = Hex(w.crc);
    req.insert(req.end(), crc.begin(), crc.end());
    // 7 bytes of head, two per register and 2 of CRC: 7 + 64 + 2 = 73 for 32 channels, 7 + 32 + 2
    // = 41 for 16.
    ASSERT_EQ(req.size(), w.repeats == 32 ? 73u : 41u);

    ModuleModel m(Config());
    const auto r = m.handle(req, 100);
    ASSERT_TRUE(r) << w.name;
    // The reply to a 0x10 write repeats station, function, first address and quantity, then a CRC
    // of its own; byte count and data are not sent back.
    EXPECT_EQ(*r, codec::AppendCRC(Bytes(req.begin(), req.begin() + 6)));
    for (int i = 0; i < w.repeats; ++i) {
        EXPECT_EQ(m.readRegister(static_cast<std::uint16_t>(w.firstRegister + i), 100), w.value);
    }
    if (w.repeats == 16) {  // the B write reaches CH1..CH16 only
        // Channels count from 0 here, so 16 is CH17. Its B register lies in the second block, at
        // 0x062C, and must still hold the default 3950 after the write to the first block.
        EXPECT_EQ(m.readRegister(regs::ChannelRegister(regs::ChannelValue::B, 16), 100), 3950);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ModelAllChannels,
    ::testing::Values(
        AllChannelWrite{"type NTC", "01 10 00 DC 00 20 40", "00 1F", 32, "B7 16", 0x00DC, 31},
        AllChannelWrite{"enable on", "01 10 02 58 00 20 40", "00 01", 32, "DE 35", 0x0258, 1},
        AllChannelWrite{"K 3950", "01 10 06 04 00 20 40", "0F 6E", 32, "3B F3", 0x0604, 3950},
        AllChannelWrite{"K -1", "01 10 06 04 00 20 40", "FF FF", 32, "37 EE", 0x0604, 0xFFFF},
        AllChannelWrite{"B 3435", "01 10 05 F0 00 10 20", "0D 6B", 16, "5D 61", 0x05F0, 3435}));

TEST(ModelWrites, MultiWriteIsAllOrNothing) {
    ModuleModel m(Config());
    // Type 1 for CH1 is legal by itself and type 7 for CH2 is not. CH1 must stay at type 0, so all
    // values have to be checked before the first one is stored.
    ASSERT_EQ(Reply(m, "01 10 00 DC 00 02 04 00 01 00 07 EE A4"), "01 90 03 0C 01");
    EXPECT_EQ(m.channel(0).type, 0);
    const auto changes = m.changeCount();
    // Two registers from 0x0027 reach 0x0028, a temperature, which cannot be written. The change
    // count was taken after the first refusal, so it covers this request alone.
    ASSERT_EQ(Reply(m, "01 10 00 27 00 02 04 00 00 00 00 B0 51"), "01 90 02 CD C1");
    EXPECT_EQ(m.changeCount(), changes);
}

TEST(ModelStation, AnswersItsOwnAddressAndZeroOnly) {
    ModuleModel m(Config(17));
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(Hex("11 03 00 1E 00 01")))),
              Dump(codec::AppendCRC(Hex("11 03 02 00 11"))));
    // The reply carries the address it was asked under, 0, while the data gives the real station,
    // 0x11 = 17.
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(Hex("00 03 00 1E 00 01")))),
              Dump(codec::AppendCRC(Hex("00 03 02 00 11"))));
    EXPECT_EQ(Reply(m, "01 03 00 1E 00 01 E4 0C"), "(silent)");
    // Exceptions and unknown functions stay silent for another station as well.
    EXPECT_EQ(Reply(m, "01 04 00 00 00 01 31 CA"), "(silent)");
}

TEST(ModelRestart, LineSettingsWaitForTheRestart) {
    ModuleModel m(Config());
    ASSERT_EQ(Reply(m, "01 06 00 1E 00 F7 A8 4A"), "01 06 00 1E 00 F7 A8 4A");
    ASSERT_EQ(Reply(m, "01 06 00 1F 00 0B F9 CB"), "01 06 00 1F 00 0B F9 CB");
    // Stop is written as 2 and parity as 1, unequal on purpose of the check further down:
    // LineSettings lists parity before stop, while the registers have stop at 0x0022 before parity
    // at 0x0023. Equal values would hide a swap.
    ASSERT_EQ(Reply(m, "01 06 00 22 00 02 A8 01"), "01 06 00 22 00 02 A8 01");
    ASSERT_EQ(Reply(m, "01 06 00 23 00 01 B9 C0"), "01 06 00 23 00 01 B9 C0");
    EXPECT_EQ(m.activeLine(), LineSettings{});
    // Still station 1 until the restart, and the ident block says so.
    EXPECT_EQ(Reply(m, "00 03 00 00 00 05 84 18"), "00 03 0A 4B 56 35 32 01 00 00 20 00 01 93 96");
    const std::uint16_t idBefore = m.randomId();

    const std::string restart = Dump(codec::AppendCRC(Hex("01 06 00 25 55 AA")));
    ASSERT_EQ(restart, "01 06 00 25 55 AA 27 2E");  // CRC from pymodbus
    // The reply is still addressed as station 1, and the time passed here becomes the new power-up
    // time, from which the reset window is counted.
    EXPECT_EQ(Reply(m, restart, 5000), restart);  // the echo still goes out
    EXPECT_EQ(m.activeLine(), (LineSettings{247, 11, 1, 2}));
    EXPECT_EQ(m.activeLine().rate(), 115200);
    EXPECT_EQ(m.powerUpMs(), 5000u);
    EXPECT_EQ(m.restarts(), 1);
    EXPECT_NE(m.randomId(), idBefore);
    // The old address falls silent as soon as the restart is done, and 247 (0xF7) answers in its
    // place.
    EXPECT_EQ(Reply(m, "01 03 00 1E 00 01 E4 0C"), "(silent)");
    EXPECT_EQ(Reply(m, Dump(codec::AppendCRC(Hex("F7 03 00 1E 00 01")))),
              Dump(codec::AppendCRC(Hex("F7 03 02 00 F7"))));
}

TEST(ModelRestart, RandomIdIsFixedBySeedAndNeverZero) {
    std::set<std::uint16_t> ids;
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        ModuleModel a(Config(1, seed));
        ModuleModel b(Config(1, seed));
        EXPECT_EQ(a.randomId(), b.randomId());
        EXPECT_NE(a.randomId(), 0);
        ids.insert(a.randomId());
    }
    // At least 46 of the 50 seeds must give different IDs. An ID has only 16 bits, so a few
    // collisions are allowed.
    EXPECT_GT(ids.size(), 45u);
}

// The reset is honoured only inside the window after power-up (start or restart).
struct ResetCase {
    std::uint64_t restartAtMs;  // 0: no restart, window from the start at 0
    // Counted on the same scale as the restart time, not from it: a restart at 60000 and a reset
    // at 61000 are 1000 ms apart.
    std::uint64_t resetAtMs;
    bool accepted;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << "restart at " << c.restartAtMs << " ms, reset at " << c.resetAtMs << " ms";
}

class ModelCommReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ModelCommReset, OnlyWithinTwoSecondsOfPowerUp) {
    const ResetCase& c = GetParam();
    ModelConfig cfg = Config(9);
    // Differs from the defaults in station, rate, parity and stop bits, so a reset that left one
    // of them alone would be noticed.
    cfg.line = LineSettings{9, 7, 2, 2};  // 38400, EVEN, 2 stop bits
    ModuleModel m(cfg, 0);
    const std::string restart = Dump(codec::AppendCRC(Hex("09 06 00 25 55 AA")));
    if (c.restartAtMs) {
        ASSERT_EQ(Reply(m, restart, c.restartAtMs), restart);
    }
    // Sent to address 0, which the model answers whatever station it has, while the restart above
    // must name station 9.
    const std::string reset = Dump(codec::AppendCRC(Hex("00 06 01 09 A5 5A")));
    const std::string got = Reply(m, reset, c.resetAtMs);
    if (c.accepted) {
        EXPECT_EQ(got, reset);  // bytes 4 and 5 carry the reset value back
        EXPECT_EQ(m.activeLine(), LineSettings{});
        // The stored settings have to go back as well as the active ones, or the next restart
        // would bring the old line back.
        EXPECT_EQ(m.storedLine(), LineSettings{});
        EXPECT_EQ(m.activeLine().rate(), 9600);
    } else {
        // A reset that comes too late is refused with code 3, the same answer as for a wrong
        // value.
        EXPECT_EQ(got, Dump(ExceptionReply(0, 0x06, 3)));
        EXPECT_EQ(m.activeLine(), (LineSettings{9, 7, 2, 2}));
    }
}

// The edge lies between 1999 ms, accepted, and 2000 ms, refused. The last two rows show that a
// restart opens a new window and that it closes again.
INSTANTIATE_TEST_SUITE_P(Times, ModelCommReset,
                         ::testing::Values(ResetCase{0, 0, true}, ResetCase{0, 1999, true},
                                           ResetCase{0, 2000, false}, ResetCase{0, 60000, false},
                                           ResetCase{60000, 61000, true},
                                           ResetCase{60000, 62500, false}));

// The frames in these tests spell the reset value out as A5 5A; this fails if the constant moves
// away from them.
TEST(ModelCommReset, ValueIsTheSharedConstant) {
    EXPECT_EQ(Dump(codec::AppendCRC(Hex("01 06 01 09 A5 5A"))),
              Dump(codec::AppendCRC({1, 6, 1, 9, regs::kCommResetValue >> 8,
                                     regs::kCommResetValue & 0xFF})));
}

// A model told other command values takes only those: the built-in ones are refused like any
// other wrong value.
TEST(ModelCommandValues, TakesOnlyTheValuesItIsGiven) {
    struct Case {
        const char* name;
        std::uint16_t reg;
        std::uint16_t value;
        bool accepted;
    };
    const Case cases[] = {
        {"restart with its own value", regs::kRestart, 0x1234, true},
        {"restart with the built-in value", regs::kRestart, regs::kRestartValue, false},
        {"reset with its own value", regs::kCommReset, 0x0BAD, true},
        {"reset with the built-in value", regs::kCommReset, regs::kCommResetValue, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelConfig cfg = Config();
        // The first value is the restart command, the second the reset command.
        cfg.commands = {0x1234, 0x0BAD};
        // A new model for each case, powered up at 0 and asked at 100 ms, keeps the reset cases
        // inside the window, so only the value decides.
        ModuleModel m(cfg, 0);
        Bytes req{1, 6, static_cast<std::uint8_t>(c.reg >> 8), static_cast<std::uint8_t>(c.reg),
                  static_cast<std::uint8_t>(c.value >> 8), static_cast<std::uint8_t>(c.value)};
        const std::string request = Dump(codec::AppendCRC(req));
        const std::string got = Reply(m, request, 100);
        EXPECT_EQ(got, c.accepted ? request : Dump(ExceptionReply(1, 0x06, 3)));
        // An accepted command must raise the change count above 1; a refused one must leave it at
        // 1 or below.
        EXPECT_EQ(m.changeCount() > 1, c.accepted);
    }
}

// Live values.

TEST(ModelLive, TemperaturesLookReal) {
    ModuleModel m(Config(1, 42));
    std::set<int> distinct;
    for (int ch = 0; ch < 32; ++ch) {
        int prev = m.temperature(ch, 0);
        distinct.insert(prev);
        // Ten minutes in steps of one second. Values are tenths of a degree, so each channel must
        // stay within 15.0 to 35.0 °C and move by no more than 0.3 °C a second.
        for (std::uint64_t t = 1000; t <= 600'000; t += 1000) {
            const int v = m.temperature(ch, t);
            EXPECT_GE(v, 150);
            EXPECT_LE(v, 350);
            EXPECT_LE(std::abs(v - prev), 3) << "channel " << ch << " jumps at " << t;
            prev = v;
        }
    }
    EXPECT_GT(distinct.size(), 20u);
    EXPECT_GE(m.moduleTemperature(0), 300);
    EXPECT_LE(m.moduleTemperature(0), 400);
}

TEST(ModelLive, SameSeedSameValuesOtherSeedOthers) {
    ModuleModel a(Config(1, 5)), b(Config(1, 5)), c(Config(1, 6));
    int differ = 0;
    for (int ch = 0; ch < 32; ++ch) {
        EXPECT_EQ(a.temperature(ch, 12345), b.temperature(ch, 12345));
        // The comparison counts as 0 or 1. More than 20 of the 32 channels must differ, which
        // leaves room for a few equal by chance.
        differ += a.temperature(ch, 12345) != c.temperature(ch, 12345);
    }
    EXPECT_GT(differ, 20);
}

TEST(ModelLive, OffsetIsAddedToTheReading) {
    ModuleModel m(Config());
    const int before = m.temperature(3, 7000);
    // 0x01F7 is the offset of channel index 3, and FF F1 is -15, or -1.5 °C. Both temperatures are
    // taken at 7000 ms so that drift plays no part.
    ASSERT_EQ(Reply(m, Dump(codec::AppendCRC(Hex("01 06 01 F7 FF F1")))),
              Dump(codec::AppendCRC(Hex("01 06 01 F7 FF F1"))));
    EXPECT_EQ(m.temperature(3, 7000), before - 15);
    EXPECT_EQ(m.readRegister(0x0028 + 3, 7000), static_cast<std::uint16_t>(before - 15));
}

TEST(ModelLive, SensorFaultsAndSwitchedOffChannelsReadTheErrorValue) {
    ModelConfig cfg = Config();
    cfg.sensorError[4] = true;
    ModuleModel m(cfg);
    EXPECT_EQ(m.temperature(4, 100), regs::kSensorError);
    EXPECT_EQ(m.readRegister(0x0028 + 4, 100), 0xF800);
    // A faulty sensor and a switched-off channel share the temperature error value, but the
    // resistance tells them apart: 0xFFFF for the fault, 0 for the channel that is off.
    EXPECT_EQ(m.resistance(4, 100), 0xFFFF);
    EXPECT_NE(m.temperature(5, 100), regs::kSensorError);
    ASSERT_TRUE(m.handle(codec::AppendCRC(Hex("01 06 02 5D 00 00")), 100));  // CH6 off
    EXPECT_EQ(m.temperature(5, 100), regs::kSensorError);
    EXPECT_EQ(m.resistance(5, 100), 0);
}

// The platinum curve for 0 °C and above, with r0 the resistance at 0 °C: 25 °C with r0 = 100 gives
// about 109.73 ohm. The extra term for negative temperatures is left out, so it must not be used
// below zero.
double Pt(double celsius, double r0) { return r0 * (1 + 3.9083e-3 * celsius - 5.775e-7 * celsius * celsius); }

TEST(ModelLive, ResistanceFollowsSensorTypeAndTemperature) {
    ModuleModel m(Config(1, 3));
    const std::uint64_t t = 30'000;
    const double c = m.temperature(0, t) / 10.0;
    EXPECT_NEAR(m.resistance(0, t) / 10.0, Pt(c, 100), 0.1);  // PT100, 0.1 ohm

    ASSERT_TRUE(m.handle(codec::AppendCRC(Hex("01 06 00 DC 00 01")), t));  // PT1000
    // The tolerance is wider than for PT100 because the slope is ten times steeper: 0.05 °C of
    // rounding in c is about 0.2 ohm here.
    EXPECT_NEAR(m.resistance(0, t) / 10.0, Pt(c, 1000), 0.5);
    EXPECT_EQ(m.temperature(0, t) / 10.0, c);

    ASSERT_TRUE(m.handle(codec::AppendCRC(Hex("01 06 00 DC 00 1F")), t));  // NTC 10k B3950
    // For an NTC the register counts whole ohms, not tenths as for the platinum types, so it is
    // not divided by 10.
    const double r = m.resistance(0, t);
    // The beta equation solved for temperature, with the channel's default K of 10000 ohm at 25 °C
    // and B of 3950. At r = 10000 the logarithm is 0 and the result is 25 °C.
    const double ntcC = 1 / (1 / 298.15 + std::log(r / 10000) / 3950) - 273.15;
    EXPECT_NEAR(ntcC, m.temperature(0, t) / 10.0, 0.1);
    EXPECT_NEAR(m.temperature(0, t) / 10.0, c, 0.1);

    ASSERT_TRUE(m.handle(codec::AppendCRC(Hex("01 06 00 DC 00 1E")), t));  // RES
    // With type RES the temperature value is the resistance count itself, with no conversion.
    EXPECT_EQ(m.temperature(0, t), static_cast<int>(m.resistance(0, t)));
}

TEST(ModelLive, NtcUsesTheChannelsKAndB) {
    ModuleModel m(Config());
    ASSERT_TRUE(m.handle(codec::AppendCRC(Hex("01 06 00 DC 00 1F")), 0));
    const int nominal = m.temperature(0, 0);
    ASSERT_TRUE(m.handle(codec::AppendCRC(Hex("01 06 06 04 2E E0")), 0));  // K 12000
    // A larger K makes the same resistance look like a warmer NTC: 10000 ohm reads 25 °C with K
    // 10000 and about 29.2 °C with K 12000.
    EXPECT_GT(m.temperature(0, 0), nominal);
    ASSERT_TRUE(m.handle(codec::AppendCRC(Hex("01 06 06 04 00 00")), 0));  // K 0
    // K is the divisor in the beta equation, so 0 has no temperature and must give the error
    // value.
    EXPECT_EQ(m.temperature(0, 0), regs::kSensorError);
}

}  // namespace
}  // namespace kv52::sim
