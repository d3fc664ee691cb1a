// The register catalog against a table written here by hand from the module's register list:
// literal addresses, counts, codes and frames, so that a slip in the catalog cannot pass its
// own test.
#include "module/catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "rtu/rtu.h"

namespace kv52::catalog {
namespace {

// The expected place and properties of one value, written as literals and not computed from the
// catalog.
struct Row {
    const char* name;
    bool perChannel;
    // These four channels catch a value stored in two parts. For b, CH16 is at 0x05FF but CH17 at
    // 0x062C; for the other per-channel values CH17 directly follows CH16.
    int ch1, ch16, ch17, ch32;  // register of CH1, CH16, CH17, CH32 (module-wide: all the same)
    bool writable;
    bool onRestart;
};

// clang-format off
constexpr Row kHandTable[] = {
    {"temp",        true,  0x0028, 0x0037, 0x0038, 0x0047, false, false},
    {"offset",      true,  0x01F4, 0x0203, 0x0204, 0x0213, true,  false},
    {"k",           true,  0x0604, 0x0613, 0x0614, 0x0623, true,  false},
    {"b",           true,  0x05F0, 0x05FF, 0x062C, 0x063B, true,  false},
    {"resistance",  true,  0x0668, 0x0677, 0x0678, 0x0687, false, false},
    {"type",        true,  0x00DC, 0x00EB, 0x00EC, 0x00FB, true,  false},
    {"enable",      true,  0x0258, 0x0267, 0x0268, 0x0277, true,  false},
    {"station",     false, 0x001E, 0x001E, 0x001E, 0x001E, true,  true},
    {"baud",        false, 0x001F, 0x001F, 0x001F, 0x001F, true,  true},
    {"parity",      false, 0x0023, 0x0023, 0x0023, 0x0023, true,  true},
    {"stop",        false, 0x0022, 0x0022, 0x0022, 0x0022, true,  true},
    {"id",          false, 0x0021, 0x0021, 0x0021, 0x0021, false, false},
    {"module-temp", false, 0x0020, 0x0020, 0x0020, 0x0020, false, false},
};
// clang-format on

const Value* Named(std::string_view name) {
    // Returns nullptr for an unknown name. The parameterized tests below dereference the result
    // unchecked, so the names in their tables must exist in the catalog.
    for (const Value& v : kValues)
        if (v.name == name) return &v;
    return nullptr;
}

// Checks the table against the catalog in both directions: the count finds a catalog value that
// has no row, and the lookup by name finds a row that has no value.
TEST(Catalog, EveryNamedValueSitsWhereTheModuleKeepsIt) {
    int named = 0;
    for (const Value& v : kValues) named += IsNamed(v) ? 1 : 0;
    EXPECT_EQ(named, static_cast<int>(std::size(kHandTable))) << "a value without a row here";
    for (const Row& r : kHandTable) {
        SCOPED_TRACE(r.name);
        const Value* v = Named(r.name);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->perChannel, r.perChannel);
        // RegisterOf takes a channel index from 0, so CH1 is 0 and CH32 is 31. For a module-wide
        // value the index makes no difference, and the four columns are equal.
        EXPECT_EQ(RegisterOf(*v, 0), r.ch1);
        EXPECT_EQ(RegisterOf(*v, 15), r.ch16);
        EXPECT_EQ(RegisterOf(*v, 16), r.ch17);
        EXPECT_EQ(RegisterOf(*v, 31), r.ch32);
        EXPECT_EQ(v->writable, r.writable);
        EXPECT_EQ(v->onRestart, r.onRestart);
        // Every register locates back to its value and channel.
        for (int ch = 0; ch < (r.perChannel ? 32 : 1); ++ch) {
            // Locate must undo RegisterOf. For b, index 16 gives 0x062C, which has to lead back to
            // b and 16 despite the jump in addresses. A module-wide value has one register and is
            // tried with index 0 only.
            const auto at = Locate(RegisterOf(*v, ch));
            ASSERT_TRUE(at);
            // Compares addresses: Locate has to return the catalog's own entry, not a copy.
            EXPECT_EQ(at->value, v);
            EXPECT_EQ(at->index, ch);
        }
    }
}

TEST(Catalog, CommandRegistersAndTheIdentBlockAndTheGapsBetween) {
    EXPECT_EQ(Get(Id::Restart).base, 0x0025);
    EXPECT_EQ(Get(Id::Restart).commandValue, 0x55AA);
    EXPECT_EQ(Get(Id::CommReset).base, 0x0109);
    EXPECT_EQ(Get(Id::CommReset).commandValue, 0xA55A);
    EXPECT_EQ(Get(Id::Ident).base, 0x0000);
    EXPECT_EQ(Get(Id::Ident).count, 5);
    // A command register takes its one command value and nothing else; 0x55AB, one higher, is
    // refused.
    EXPECT_TRUE(ModuleAccepts(Get(Id::Restart), 0x55AA));
    EXPECT_FALSE(ModuleAccepts(Get(Id::Restart), 0x55AB));
    // The gaps lie right at the edges of the blocks, where a count that is off by one would show:
    // 0x0005 follows the five ident registers, 0x0048 follows temp's last one at 0x0047, and
    // 0x0600 follows the first half of b.
    for (const int gap :
         {0x0005, 0x001D, 0x0024, 0x0026, 0x0027, 0x0048, 0x0600, 0x0624, 0x063C, 0x0688})
        EXPECT_FALSE(Locate(static_cast<std::uint16_t>(gap))) << std::hex << gap;
}

// What no client through a gateway may write: the line settings and the commands, nothing
// else (the module-wide block's ID and temperature are read-only anyway, the channels' values
// are the write policy's).
TEST(Catalog, LineSettingsAndCommandsAreTheRegistersNoGatewayClientWrites) {
    for (const int reg : {0x001E, 0x001F, 0x0022, 0x0023, 0x0025, 0x0109})
        EXPECT_TRUE(IsLineOrCommand(static_cast<std::uint16_t>(reg))) << std::hex << reg;
    // 0x0020 and 0x0021 lie among the line settings, and 0x0024 lies between parity and the
    // restart command, so a plain range test from 0x001E to 0x0025 would fail here.
    for (const int reg : {0x0000, 0x0020, 0x0021, 0x0024, 0x0028, 0x00DC, 0x01F4, 0x0258, 0x05F0,
                          0x0604, 0x062C})
        EXPECT_FALSE(IsLineOrCommand(static_cast<std::uint16_t>(reg))) << std::hex << reg;
}

// The text must be the catalog's own spelling, because it is also compared with what Show returns.
// Other accepted spellings, such as 1 for the stop bits 1.0, belong in ParseCase.
struct CodeCase {
    const char* value;
    const char* text;
    std::uint16_t word;
};

// List entries and the codes the module stores for them.
class CodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeTest, TextAndWordBothWays) {
    const Value& v = *Named(GetParam().value);
    const Parsed p = Parse(v, GetParam().text);
    EXPECT_EQ(p.status, Parsed::Ok);
    EXPECT_EQ(p.word, GetParam().word);
    EXPECT_EQ(Show(v, GetParam().word), GetParam().text);
}

// Codes are not list positions: RES is the third type in this table but has code 30, and 1200 baud
// has code 2.
INSTANTIATE_TEST_SUITE_P(
    Codes, CodeTest,
    ::testing::Values(CodeCase{"type", "PT100", 0}, CodeCase{"type", "PT1000", 1},
                      CodeCase{"type", "RES", 30}, CodeCase{"type", "NTC", 31},
                      CodeCase{"enable", "关闭", 0}, CodeCase{"enable", "开启", 1},
                      CodeCase{"baud", "1200", 2}, CodeCase{"baud", "9600", 5},
                      CodeCase{"baud", "56000", 9}, CodeCase{"baud", "115200", 11},
                      CodeCase{"parity", "NONE", 0}, CodeCase{"parity", "EVEN", 2},
                      CodeCase{"stop", "1.0", 0}, CodeCase{"stop", "1.5", 1},
                      CodeCase{"stop", "2.0", 2}));

// A word with its expected text in the window's and in the command line's wording.
struct ShowCase {
    const char* value;
    std::uint16_t word;
    const char* window;
    const char* cli;
};

// The one rule from a word to text, in both wordings.
class ShowTest : public ::testing::TestWithParam<ShowCase> {};

TEST_P(ShowTest, OneRuleTwoWordings) {
    const Value& v = *Named(GetParam().value);
    EXPECT_EQ(Show(v, GetParam().word, kWindowWording), GetParam().window);
    EXPECT_EQ(Show(v, GetParam().word, kCliWording), GetParam().cli);
}

// Tenths are signed: 0xFFFB is -5 and shows as -0.5, and a whole value drops its decimal, so 250
// shows as 25. The error mark is the single word 0xF800, as 0xF801 is again a plain -204.7. Baud
// code 0 has an entry of its own and reads the same in both wordings, while code 12 has none and
// shows its number.
INSTANTIATE_TEST_SUITE_P(
    Words, ShowTest,
    ::testing::Values(ShowCase{"temp", 253, "25.3", "25.3"}, ShowCase{"temp", 250, "25", "25"},
                      ShowCase{"temp", 0xFFFB, "-0.5", "-0.5"},
                      ShowCase{"temp", 0xF800, "错误", "error"},  // -2048: the sensor-error mark
                      ShowCase{"module-temp", 0xF801, "-204.7", "-204.7"},
                      ShowCase{"offset", 0xF800, "-204.8", "-204.8"},  // no mark for an offset
                      ShowCase{"k", 65535, "65535", "65535"}, ShowCase{"enable", 1, "开启", "on"},
                      ShowCase{"enable", 2, "? (2)", "unknown(2)"},
                      ShowCase{"type", 2, "? (2)", "unknown(2)"},
                      ShowCase{"baud", 0, "不支持", "不支持"},
                      ShowCase{"baud", 12, "? (12)", "unknown(12)"},
                      ShowCase{"stop", 3, "? (3)", "unknown(3)"}));

// The word counts only when the status is Ok; in the other rows its 0 is a filler that is not
// compared.
struct ParseCase {
    const char* value;
    const char* text;
    Parsed::Status status;
    std::uint16_t word;
};

// The one rule from typed text to a word: ranges, rounding half to even, lists.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, RangesRoundingAndLists) {
    const Parsed p = Parse(*Named(GetParam().value), GetParam().text);
    EXPECT_EQ(p.status, GetParam().status) << GetParam().value << " " << GetParam().text;
    if (GetParam().status == Parsed::Ok) {
        EXPECT_EQ(p.word, GetParam().word);
    }
}

// The text is scaled, rounded and stored as 16 bits: -1.5 becomes -15 tenths, which is 0xFFF1.
// Halves go to the even neighbour, so for k 2.5 gives 2 and 3.5 gives 4. For k, -1 is stored as
// 0xFFFF, the word that shows as 65535. A number or name that is not in the list is OutOfRange, as
// with 43000 baud or PT500, whereas a baud text that is no number is NotANumber. A read-only value
// is refused even when the text is a good number.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTest,
    ::testing::Values(
        ParseCase{"offset", "-1.5", Parsed::Ok, 0xFFF1},
        ParseCase{"offset", " 0.25 ", Parsed::Ok, 2},  // 2.5 tenths: to even
        ParseCase{"offset", "3276.7", Parsed::Ok, 32767},
        ParseCase{"offset", "3276.8", Parsed::OutOfRange, 0},
        ParseCase{"offset", "-3276.8", Parsed::Ok, 0x8000},
        ParseCase{"offset", "1e3", Parsed::NotANumber, 0}, ParseCase{"k", "2.5", Parsed::Ok, 2},
        ParseCase{"k", "3.5", Parsed::Ok, 4}, ParseCase{"k", "-1", Parsed::Ok, 0xFFFF},
        ParseCase{"k", "-32769", Parsed::OutOfRange, 0},
        ParseCase{"b", "65536", Parsed::OutOfRange, 0},
        ParseCase{"station", "247", Parsed::Ok, 247},
        ParseCase{"station", "0", Parsed::OutOfRange, 0},
        ParseCase{"station", "248", Parsed::OutOfRange, 0},
        ParseCase{"type", "ntc", Parsed::Ok, 31}, ParseCase{"type", "PT500", Parsed::OutOfRange, 0},
        ParseCase{"enable", "on", Parsed::Ok, 1}, ParseCase{"enable", "0", Parsed::Ok, 0},
        ParseCase{"baud", "43000", Parsed::OutOfRange, 0},  // never kept
        ParseCase{"baud", "不支持", Parsed::OutOfRange, 0},
        ParseCase{"baud", "fast", Parsed::NotANumber, 0}, ParseCase{"stop", "1", Parsed::Ok, 0},
        ParseCase{"stop", "2", Parsed::Ok, 2}, ParseCase{"stop", "3", Parsed::OutOfRange, 0},
        ParseCase{"parity", "odd", Parsed::Ok, 1}, ParseCase{"temp", "20", Parsed::ReadOnly, 0},
        ParseCase{"id", "1", Parsed::ReadOnly, 0}));

// A range passed to Parse replaces the catalog's own, so 300 is accepted here although the
// station's range ends at 247. RangeText gives the limits in the unit the user types, so the
// offset's are shown with tenths.
TEST(Catalog, StationRangeOfAFrontEndsOwnField) {
    // The window's station register field takes 0 ~ 65535.
    const Parsed p = Parse(Get(Id::Station), "300", Range{0, 65535, 1});
    EXPECT_EQ(p.status, Parsed::Ok);
    EXPECT_EQ(p.word, 300);
    EXPECT_EQ(RangeText(Get(Id::Offset).range), "-3276.8 ~ 3276.7");
    EXPECT_EQ(RangeText(Get(Id::Station).range), "1 ~ 247");
}

using Blocks = std::vector<Block>;

// Blocks come in address order, and neighbouring values share one: station, baud, module-temp, id,
// stop and parity fill 0x001E to 0x0023, hence a count of 6. The full plan leaves out the ident
// block and the command registers. b needs two blocks, because its halves lie on either side of k
// with unused registers between.
TEST(ReadPlan, FewestBlocksThatNeverCrossAGap) {
    EXPECT_EQ(ReadPlanAll(), (Blocks{{0x001E, 6},
                                     {0x0028, 32},
                                     {0x00DC, 32},
                                     {0x01F4, 32},
                                     {0x0258, 32},
                                     {0x05F0, 16},
                                     {0x0604, 32},
                                     {0x062C, 16},
                                     {0x0668, 32}}));
    // The order of the request does not matter: the three registers 0x001E to 0x0020 are listed
    // out of order and still become one block.
    const Id stationAndModuleTemp[] = {Id::ModuleTemp, Id::Station, Id::Baud};
    EXPECT_EQ(ReadPlan(stationAndModuleTemp), (Blocks{{0x001E, 3}}));
    // Registers between two wanted values are not read along, even though 0x001F to 0x0022 exist.
    const Id apart[] = {Id::Parity, Id::Station};
    EXPECT_EQ(ReadPlan(apart), (Blocks{{0x001E, 1}, {0x0023, 1}}));
    const Id b[] = {Id::B};
    EXPECT_EQ(ReadPlan(b), (Blocks{{0x05F0, 16}, {0x062C, 16}}));
    // A value asked for twice is read once.
    const Id twice[] = {Id::Temp, Id::Temp};
    EXPECT_EQ(ReadPlan(twice), (Blocks{{0x0028, 32}}));
}

// Compares frames as text, so a failed check shows readable bytes.
std::string Frame(const Bytes& payload) {
    return codec::GetHEXString(codec::AppendCRC(payload));
}
// Parsing and printing the literal gives it the same format as Frame, whatever its spacing. The
// result is dereferenced unchecked, so the literal must be valid hex.
std::string Hex(const char* literal) {
    return codec::GetHEXString(*codec::ParseHexText(literal));
}

// Index 16 is CH17, the first channel in the second half of b, so a wrong split would already show
// in the address bytes 06 2C. The word goes high byte first, 40000 being 9C 40.
TEST(Frames, BuiltFromTheCatalogMatchTheModulesBytes) {
    // The bytes of these requests, CRC included, as the module's users send them.
    EXPECT_EQ(Frame(rtu::ReadHoldingRequest(1, RegisterOf(Get(Id::B), 16), 1)),
              Hex("01 03 06 2C 00 01 45 4B"));
    EXPECT_EQ(Frame(rtu::WriteSingleRequest(1, RegisterOf(Get(Id::B), 16), 40000)),
              Hex("01 06 06 2C 9C 40 20 7B"));
    EXPECT_EQ(
        Frame(rtu::WriteSingleRequest(1, Get(Id::Restart).base, Get(Id::Restart).commandValue)),
        Hex("01 06 00 25 55 AA 27 2E"));
    // Relies on the address order of the plan: its first block is the module-wide one, six
    // registers from 0x001E.
    const Block module = ReadPlanAll().front();
    EXPECT_EQ(Frame(rtu::ReadHoldingRequest(1, module.start, module.count)),
              Hex("01 03 00 1E 00 06 A5 CE"));
}

}  // namespace
}  // namespace kv52::catalog
