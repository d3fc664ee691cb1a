// Configuration profiles: the file format both ways, partial profiles, every refusal naming its
// key, comparison, and the atomic save.
#include "module/profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv52::profile {
namespace {

// A whole module as a read of ModuleReadPlan() gives it.
RegisterValues SomeModule() {
    // Filling the plan's blocks with 0 first makes a register not set below count as held at 0.
    // Were it left out of the map, Compare() would report it as "?" and at() would throw.
    RegisterValues m;
    for (const Block& b : ModuleReadPlan())
        for (std::uint16_t i = 0; i < b.count; ++i) m[static_cast<std::uint16_t>(b.start + i)] = 0;
    m[regs::kStation] = 7;
    m[regs::kBaudIndex] = 6;  // 19200
    m[regs::kParityIndex] = 2;
    m[regs::kStopIndex] = 2;
    m[regs::kRandomId] = 4711;
    m[regs::kModuleTemp] = 253;
    // Channels count from 0 here and from 1 in the file, so ch 4 is the file's channel "5". K and
    // B differ from channel to channel, so a mix-up of two channels shows when the registers are
    // compared.
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        m[regs::ChannelRegister(regs::ChannelValue::Type, ch)] = ch % 2 ? 31 : 0;
        m[regs::ChannelRegister(regs::ChannelValue::Enable, ch)] = ch == 4 ? 0 : 1;
        // Offsets are tenths in a signed 16-bit register: ch 0 gets -15, held as 0xFFF1 and
        // written to the file as -1.5. The sign changes within the module, at ch 15, which holds
        // 0.
        m[regs::ChannelRegister(regs::ChannelValue::Offset, ch)] =
            static_cast<std::uint16_t>(-15 + ch);
        m[regs::ChannelRegister(regs::ChannelValue::K, ch)] =
            static_cast<std::uint16_t>(10000 + ch);
        m[regs::ChannelRegister(regs::ChannelValue::B, ch)] = static_cast<std::uint16_t>(3950 - ch);
        // One channel carries the sensor error code in place of a temperature, which must reach
        // the file as the text "error" and not as a number.
        m[regs::ChannelRegister(regs::ChannelValue::Temp, ch)] =
            ch == 2 ? static_cast<std::uint16_t>(regs::kSensorError)
                    : static_cast<std::uint16_t>(200 + ch);
    }
    return m;
}

TEST(Profile, AWholeModuleGoesThroughTheFileUnchanged) {
    const RegisterValues module = SomeModule();
    std::vector<std::string> skipped;
    // The meta data comes without an ID, so the 4711 expected below can only have come from the
    // module's own ID register.
    const Profile saved = FromModule(
        module, {std::nullopt, "2026-12-15T08:00:00.000", "kv52ctl", "a note"}, &skipped);
    EXPECT_TRUE(skipped.empty());
    EXPECT_EQ(saved.meta.id, 4711);
    // Four module settings (station, baud, parity, stop) and five for each of 32 channels (type,
    // enable, offset, k, b) make 164. The temperatures are in the file too but are not counted as
    // settings.
    EXPECT_EQ(saved.settings.size(), 4u + 5u * 32u);

    const std::string text = ToJson(saved);
    const Loaded loaded = ParseProfile(text);
    ASSERT_TRUE(loaded.profile) << loaded.error;
    // Comparing wanted() checks register words rather than text, so a value that loses its sign or
    // scale on the way through the file fails here.
    EXPECT_EQ(loaded.profile->wanted(), saved.wanted());
    EXPECT_EQ(loaded.profile->meta.note, "a note");
    EXPECT_EQ(loaded.profile->meta.id, 4711);
    EXPECT_TRUE(Compare(*loaded.profile, module).empty());
    // Written the way people read them.
    for (const char* piece :
         {"\"format\": \"kv52-profile\"", "\"baud\": 19200", "\"parity\": \"EVEN\"",
          "\"stop\": \"2.0\"", "\"offset\": -1.5", "\"type\": \"NTC\"", "\"enable\": \"off\"",
          "\"temp\": \"error\"", "\"module-temp\": 25.3"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // Every writable register the module has is in the profile; no read-only one is.
    for (const auto& [reg, word] : saved.wanted()) {
        EXPECT_NE(reg, regs::kRandomId);
        EXPECT_NE(reg, regs::kModuleTemp);
        // The word must be the very one the module held, such as 0xFFF1 for the offset of channel
        // 1. at() throws if the profile names a register the module's map lacks.
        EXPECT_EQ(module.at(reg), word);
    }
}

TEST(Profile, APartialProfileNamesOnlyWhatItSetsAndChannelsOverrideAll) {
    // Channel "5" stands before "all" in the text on purpose: the single channel must win whatever
    // the order of the keys, so a parser that applied them as they come would fail.
    const Loaded l = ParseProfile(R"({"format": "kv52-profile", "version": 1,
        "channels": {"5": {"k": 4000}, "all": {"type": "NTC", "k": 10000, "b": 3950}}})");
    ASSERT_TRUE(l.profile) << l.error;
    const RegisterValues w = l.profile->wanted();
    // Three settings for each of 32 channels make 96. The k of channel "5" replaces the one from
    // "all" and adds no entry; index 4 below is that channel, and index 5 is its neighbour, which
    // keeps 10000.
    EXPECT_EQ(w.size(), 96u);
    EXPECT_EQ(w.at(regs::ChannelRegister(regs::ChannelValue::K, 4)), 4000);
    EXPECT_EQ(w.at(regs::ChannelRegister(regs::ChannelValue::K, 5)), 10000);
    EXPECT_EQ(w.at(regs::ChannelRegister(regs::ChannelValue::Type, 31)), 31);
    EXPECT_EQ(w.at(regs::ChannelRegister(regs::ChannelValue::B, 20)), 3950);
    EXPECT_EQ(w.count(regs::kStation), 0u);
}

// One file that must be refused. The name becomes part of the test's name, so it has to be unique
// and made of letters, digits or underscores.
struct BadFile {
    const char* name;
    const char* text;
    const char* error;  // must appear in the message
};

// The expected text is a part of the message, mostly the dotted path of the key followed by the
// problem. Limits are tried just past their end: station 248 against 247, channel 33 against 32,
// and offset 3276.8, which is 32768 tenths, one more than a signed 16-bit register holds.
const BadFile kBadFiles[] = {
    {"NotJson", "{\"format\": ", "not JSON"},
    {"NotAnObject", "[1, 2]", "expected a JSON object"},
    {"NoFormat", R"({"version": 1})", "format: missing"},
    {"OtherFormat", R"({"format": "kv51-profile", "version": 1})",
     "format: this is not a kv52 profile"},
    {"NewerVersion", R"({"format": "kv52-profile", "version": 2})", "version: 2 is newer"},
    {"VersionAsText", R"({"format": "kv52-profile", "version": "1"})",
     "version: expected a whole number"},
    {"UnknownTopKey", R"({"format": "kv52-profile", "version": 1, "modul": {}})",
     "modul: unknown key"},
    {"ReadOnlyModuleValue", R"({"format": "kv52-profile", "version": 1, "module": {"id": 3}})",
     "module.id: read only"},
    {"UnknownModuleKey", R"({"format": "kv52-profile", "version": 1, "module": {"speed": 9600}})",
     "module.speed: unknown key"},
    {"StationOutOfRange", R"({"format": "kv52-profile", "version": 1, "module": {"station": 248}})",
     "module.station: station must be 1 ~ 247"},
    {"BaudNotInTheList", R"({"format": "kv52-profile", "version": 1, "module": {"baud": 43000}})",
     "module.baud: baud must be"},
    {"ParityNotInTheList",
     R"({"format": "kv52-profile", "version": 1, "module": {"parity": "mark"}})", "module.parity"},
    {"KOutOfRange", R"({"format": "kv52-profile", "version": 1, "channels": {"7": {"k": 70000}}})",
     "channels.7.k: k must be -32768 ~ 65535"},
    {"KAsText", R"({"format": "kv52-profile", "version": 1, "channels": {"7": {"k": "3950"}}})",
     "channels.7.k: expected a number, found text"},
    {"OffsetTooFine",
     R"({"format": "kv52-profile", "version": 1, "channels": {"1": {"offset": 3276.8}}})",
     "channels.1.offset"},
    {"TypeNotInTheList",
     R"({"format": "kv52-profile", "version": 1, "channels": {"3": {"type": "PT200"}}})",
     "channels.3.type"},
    {"EnableAsBoolean",
     R"({"format": "kv52-profile", "version": 1, "channels": {"3": {"enable": true}}})",
     "channels.3.enable: expected text"},
    {"ChannelBeyond32", R"({"format": "kv52-profile", "version": 1, "channels": {"33": {"k": 1}}})",
     "channels.33: unknown key"},
    {"ChannelWithLeadingZero",
     R"({"format": "kv52-profile", "version": 1, "channels": {"07": {"k": 1}}})",
     "channels.07: unknown key"},
    {"ReadOnlyChannelValue",
     R"({"format": "kv52-profile", "version": 1, "channels": {"2": {"temp": 20}}})",
     "channels.2.temp: read only"},
    {"ChannelNotAnObject", R"({"format": "kv52-profile", "version": 1, "channels": {"all": 5}})",
     "channels.all: expected an object"},
    {"MetaIdNegative", R"({"format": "kv52-profile", "version": 1, "meta": {"id": -1}})",
     "meta.id"},
    {"MetaUnknownKey", R"({"format": "kv52-profile", "version": 1, "meta": {"owner": "x"}})",
     "meta.owner: unknown key"},
    {"SnapshotNotAnObject", R"({"format": "kv52-profile", "version": 1, "snapshot": []})",
     "snapshot: expected an object"},
};

class BadFileTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFileTest, IsRefusedWithTheKeyAndTheProblem) {
    const Loaded l = ParseProfile(GetParam().text);
    // One bad key refuses the whole file: no profile comes back, so a caller cannot go on with the
    // part that did parse.
    EXPECT_FALSE(l.profile);
    EXPECT_NE(l.error.find(GetParam().error), std::string::npos) << l.error;
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Profile, CompareListsWhatTheModuleDoesNotHold) {
    const Loaded l = ParseProfile(R"({"format": "kv52-profile", "version": 1,
        "module": {"baud": 9600}, "channels": {"2": {"type": "RES", "k": 1}}})");
    ASSERT_TRUE(l.profile) << l.error;
    RegisterValues module = SomeModule();
    // Index 1 is channel "2", whose k the profile names. Taking it out of the map stands for a
    // register that a read did not deliver.
    module.erase(regs::ChannelRegister(regs::ChannelValue::K, 1));
    const auto d = Compare(*l.profile, module);
    // The three are the baud rate (index 6 is 19200, not 9600), the type (ch 1 is odd and so NTC,
    // not RES) and the missing k. It is an ASSERT because the lines below index into the list.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].key, "module.baud");
    EXPECT_EQ(d[0].module, "19200");
    EXPECT_EQ(d[0].profile, "9600");
    EXPECT_EQ(d[1].key, "channels.2.type");
    EXPECT_EQ(d[1].module, "NTC");
    EXPECT_EQ(d[2].module, "?") << "a value the module did not give";
}

// A module running at stop bits 1.5 goes into its file as it is and loads back; only a write
// of its line settings would leave it out of reach.
TEST(Profile, AModuleAtStopBits15IsSavedAndLoadedAsItIs) {
    RegisterValues module = SomeModule();
    // Stop index 1 means 1.5 stop bits; SomeModule() sets 2, which the file shows as "2.0".
    module[regs::kStopIndex] = 1;
    const Loaded l = ParseProfile(ToJson(FromModule(module, {})));
    ASSERT_TRUE(l.profile) << l.error;
    EXPECT_TRUE(Compare(*l.profile, module).empty());
    EXPECT_EQ(l.profile->wanted().at(regs::kStopIndex), 1);

    // WritesOf() parts the line settings from the other values, and no register may be in both.
    // The 164 settings fall into 4 and 160.
    const Writes w = WritesOf(*l.profile);
    EXPECT_EQ(w.line.size(), 4u) << "station, baud, parity and stop bits";
    EXPECT_EQ(w.line.at(regs::kStopIndex), 1);
    EXPECT_EQ(w.values.size(), 5u * 32u);
    EXPECT_EQ(w.values.count(regs::kStopIndex), 0u);

    struct Row {
        const char* stop;  // the file's module.stop, nullptr: none
        bool withLine;
        bool refused;
    };
    // Stop bits 1.5 are refused only when the line settings are to be written as well. The same
    // file passes without them, and a file with 2 stop bits or none named passes with them.
    for (const Row& row : {Row{"1.5", false, false}, Row{"1.5", true, true}, Row{"2", true, false},
                           Row{nullptr, true, false}}) {
        // The piece brings its own trailing comma, so the text stays valid JSON both with the
        // module object and without it.
        const std::string stop =
            row.stop ? R"("module": {"stop": ")" + std::string(row.stop) + R"("}, )" : "";
        const Loaded p = ParseProfile(R"({"format": "kv52-profile", "version": 1, )" + stop +
                                      R"("channels": {"1": {"k": 3950}}})");
        ASSERT_TRUE(p.profile) << p.error;
        const auto u = UnreachableWrite(*p.profile, row.withLine);
        EXPECT_EQ(u.has_value(), row.refused) << (row.stop ? row.stop : "none") << row.withLine;
        if (u) {
            EXPECT_EQ(u->key, "module.stop");
            EXPECT_NE(u->why.find("stop bits 1.5"), std::string::npos) << u->why;
        }
    }
}

// These tests work on real files. The directory is made before each test and removed with its
// contents after it, so a file one test saves is not there for the next.
class ProfileFiles : public ::testing::Test {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("kv52-profile-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(ProfileFiles, SaveReplacesAFileWholeAndLeavesNoTemporaryBehind) {
    const std::string path = (dir / "m.json").string();
    { std::ofstream(path) << "old"; }
    const std::string text = ToJson(FromModule(SomeModule(), {}));
    EXPECT_EQ(SaveProfileFile(path, text), "");
    // The file is read back as raw text before it is loaded, so a remnant of the old content or a
    // cut end shows even where the parser might accept it.
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), text);
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    const Loaded l = LoadProfileFile(path);
    EXPECT_TRUE(l.profile) << l.error;
}

TEST_F(ProfileFiles, AFailedSaveSaysWhyAndTouchesNothing) {
    // The directory "gone" is never created, so neither the save nor the load at the end can open
    // a file there. Both messages must name the full path.
    const std::string missingDir = (dir / "gone" / "m.json").string();
    EXPECT_NE(SaveProfileFile(missingDir, "{}").find("cannot write " + missingDir),
              std::string::npos);
    // The device exists on Linux but not on every system, so this part is skipped where it is
    // missing. The refusal must come before a temporary file is made beside it.
    if (std::filesystem::exists("/dev/full")) {
        // A device is never replaced by a file.
        const std::string e = SaveProfileFile("/dev/full", "{}");
        EXPECT_NE(e.find("cannot write /dev/full: not a regular file"), std::string::npos) << e;
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
        EXPECT_FALSE(std::filesystem::exists("/dev/full.part"));
    }
    EXPECT_NE(LoadProfileFile(missingDir).error.find("cannot read " + missingDir),
              std::string::npos);
}

}  // namespace
}  // namespace kv52::profile

namespace kv52::profile {
namespace {

// The version rule, with a value added to the module after today's files were written: a
// catalog row "filter" that arrives in version 2 of the format.
constexpr catalog::Value kFilter{
    catalog::Id::K, "filter", false, 0x0700, 1,     0,     0, catalog::Encoding::Number,
    {0, 100, 1},    "",       true,  false,  false, false, 2, 0};

class LaterValue : public ::testing::Test {
  protected:
    // The later catalog is a copy of today's values with one row added, handed to ParseProfile()
    // as an argument. Calls without that argument keep using today's values, so both tools can be
    // compared in one test.
    std::vector<ValueDef> values = [] {
        std::vector<ValueDef> v = AllValues();
        v.push_back({kFilter.name, false, true, &kFilter, kFilter.base, "0 ~ 100"});
        return v;
    }();
};

TEST_F(LaterValue, ATodaysFileStillLoadsAndKeepsItsValues) {
    const std::string today = ToJson(FromModule(SomeModule(), {}));
    // The file is written with version 1 because none of its values needs a later one.
    EXPECT_NE(today.find("\"version\": 1,"), std::string::npos) << today;
    const Loaded l = ParseProfile(today, values);
    ASSERT_TRUE(l.profile) << l.error;
    EXPECT_EQ(l.profile->wanted(), ParseProfile(today).profile->wanted());
    EXPECT_EQ(l.profile->wanted().count(0x0700), 0u) << "a value the file does not name";
}

TEST_F(LaterValue, ANewValueNeedsTheVersionItArrivedIn) {
    // FormatVersion() gives the newest version among the values a tool knows, here 2 because of
    // the added row. VersionFor() below looks at one profile and the values it names.
    EXPECT_EQ(FormatVersion(values), 2);
    const Loaded old = ParseProfile(
        R"({"format": "kv52-profile", "version": 1, "module": {"filter": 5}})", values);
    EXPECT_FALSE(old.profile);
    EXPECT_NE(old.error.find("module.filter: filter arrived in version 2"), std::string::npos)
        << old.error;
    const Loaded l = ParseProfile(
        R"({"format": "kv52-profile", "version": 2, "module": {"filter": 5, "baud": 9600}})",
        values);
    ASSERT_TRUE(l.profile) << l.error;
    EXPECT_EQ(l.profile->wanted().at(0x0700), 5);
    EXPECT_EQ(VersionFor(*l.profile), 2) << "written with the version of its newest value";
    // A tool that knows only today's values reads neither version 2 nor the new key.
    EXPECT_FALSE(ParseProfile(R"({"format": "kv52-profile", "version": 2})").profile);
    // Knowing the later value raises the limit to 2 and no further, so version 3 is still refused
    // as newer.
    EXPECT_NE(ParseProfile(R"({"format": "kv52-profile", "version": 3})", values)
                  .error.find("version: 3 is newer"),
              std::string::npos);
}

}  // namespace
}  // namespace kv52::profile
