// "保存配置…" of the bus window in virtual time: a found module's every value read at its own
// station and rate through the bus library, saved as the profile kv52ctl's save writes, with
// the line set back to the settings the port was opened with whichever way it ends; a failure,
// a stop or a port closed under it leaves the file as it was.
#include "buswin/profile_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "serial/comm.h"

namespace kv52::buswin::test {
namespace {

using bus::test::FakeBus;
using bus::test::ModuleAt;

constexpr int kPort = 1;

std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProfileRig {
  public:
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    FakeBus bus{lib, clock};
    std::unique_ptr<VirtualTimer> commTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> engineTimer = clock.makeTimer();
    cComm comm{lib, clock};
    std::string busy;
    std::vector<bool> holds;
    std::vector<ProfileProgress> progress;
    std::optional<ProfileEnd> end;
    ProfileSession session{
        ScanSession::Deps{[this] { return &comm; }, clock, *engineTimer, [this] { return busy; },
                          [this](bool on) {
                              holds.push_back(on);
                              comm.setBorrowed(on);
                          }},
        ProfileSession::Events{[this](const ProfileProgress& p) { progress.push_back(p); },
                               [this](const ProfileEnd& e) { end = e; }}};
    std::filesystem::path dir;

    explicit ProfileRig(const std::vector<ModuleAt>& modules) {
        lib.setOpenable({kPort});
        comm.InitObject(*commTimer);
        for (const ModuleAt& m : modules) bus.add(m);
        EXPECT_EQ(comm.OpenComm(kPort, 9600, 0, 0), 0);
        // A parameterised test's name has a slash: one folder per case, not one below another.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::filesystem::temp_directory_path() /
              ("kv52_profile_session_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~ProfileRig() { std::filesystem::remove_all(dir); }

    bool runToEnd(std::uint64_t maxMs = 120000) {
        clock.advanceUntil([this] { return end.has_value(); }, maxMs);
        return end.has_value();
    }
    std::pair<long, int> portLine() const { return {lib.rateOf(kPort), lib.modeOf(kPort)}; }
    // The row the scan would show for a module at this station and rate.
    static ScanRow Row(int station, long baud) {
        ScanRow r;
        r.station = station;
        r.line.baud = baud;
        return r;
    }
    // The registers the module holds, as a read of the whole module would give them.
    RegisterValues held(std::size_t module) const {
        RegisterValues v;
        for (const profile::Block& b : profile::ModuleReadPlan())
            for (std::uint16_t i = 0; i < b.count; ++i) {
                const auto reg = static_cast<std::uint16_t>(b.start + i);
                if (const auto w = bus.model(module).readRegister(reg, clock.now())) v[reg] = *w;
            }
        return v;
    }
    // An old file at `name` that a failed save must leave alone.
    std::string oldFile(const char* name) const {
        const auto p = dir / name;
        std::ofstream(p) << "the profile saved before\n";
        return p.string();
    }
};

profile::Meta Meta() {
    profile::Meta m;
    m.saved = "2026-12-15T10:00:00.000";
    m.tool = "kv52";
    return m;
}

TEST(ProfileSessionTest, AModuleAtAnotherRateIsReadThereAndSavedAndTheLineIsSetBack) {
    ProfileRig rig({{3, 9600}, {47, 19200, 2}});
    const auto opened = rig.portLine();
    const std::string path = rig.oldFile("m47.json");
    ScanRow row = ProfileRig::Row(47, 19200);
    row.line.stopBits = 2;
    ASSERT_EQ(rig.session.start(row, path, Meta()), "");
    EXPECT_TRUE(rig.session.running());
    ASSERT_TRUE(rig.runToEnd());
    ASSERT_EQ(rig.end->kind, ProfileEnd::Saved) << rig.end->reply.detail << rig.end->error;
    EXPECT_TRUE(rig.end->lineBack);
    EXPECT_EQ(rig.portLine(), opened);
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
    EXPECT_FALSE(rig.session.running());

    // The file is what kv52ctl's save makes of the same registers, and the module holds it.
    const profile::Loaded loaded = profile::LoadProfileFile(path);
    ASSERT_TRUE(loaded.profile) << loaded.error;
    const RegisterValues module = rig.held(1);
    EXPECT_TRUE(profile::Compare(*loaded.profile, module).empty());
    const profile::Profile expected = profile::FromModule(module, Meta());
    EXPECT_EQ(loaded.profile->settings.size(), expected.settings.size());
    EXPECT_EQ(rig.end->values, expected.settings.size());
    EXPECT_EQ(loaded.profile->meta.id, rig.bus.model(1).randomId());
    EXPECT_EQ(loaded.profile->meta.tool, "kv52");
    const std::string text = Slurp(path);
    EXPECT_NE(text.find("\"baud\": 19200"), std::string::npos) << text;
    EXPECT_NE(text.find("\"station\": 47"), std::string::npos) << text;
    // Every request went to station 47 at its own rate and stop bits.
    for (const Bytes& f : rig.lib.written) EXPECT_EQ(f[0], 47);
    // Progress counted the reads up to all of them.
    ASSERT_FALSE(rig.progress.empty());
    EXPECT_EQ(rig.progress.back().done, rig.progress.back().total);
    EXPECT_EQ(rig.progress.back().total, profile::ModuleReadPlan().size());
}

struct Ending {
    const char* name;
    int station;     // of the row saved; no module there answers when it is not 3
    int stopAfter;   // requests written before the stop (-1: none)
    int closeAfter;  // requests written before the port is closed (-1: none)
    bool badFolder;  // the file's folder does not exist
    ProfileEnd::Kind kind;
};

class ProfileEndingTest : public ::testing::TestWithParam<Ending> {};

// Whichever way a save fails, the file is as it was (or not there), the main window is handed
// the line back and, with the port still open, the line is at the rate it was opened at.
TEST_P(ProfileEndingTest, TheFileIsLeftAsItWasAndTheLineHandedBack) {
    const Ending& c = GetParam();
    ProfileRig rig({{3, 19200}});
    const auto opened = rig.portLine();
    const std::string path =
        c.badFolder ? (rig.dir / "missing" / "m.json").string() : rig.oldFile("m.json");
    const std::string before = c.badFolder ? "" : Slurp(path);
    ASSERT_EQ(rig.session.start(ProfileRig::Row(c.station, 19200), path, Meta()), "");
    const auto sent = [&rig] { return static_cast<int>(rig.lib.written.size()); };
    if (c.stopAfter >= 0) {
        rig.clock.advanceUntil([&] { return sent() > c.stopAfter; }, 60000);
        rig.session.stop();
    }
    if (c.closeAfter >= 0) {
        rig.clock.advanceUntil([&] { return sent() > c.closeAfter; }, 60000);
        rig.comm.CloseComm();
    }
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(rig.end->kind, c.kind) << rig.end->reply.detail << rig.end->error;
    if (c.badFolder) {
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(rig.end->error.empty());
    } else {
        EXPECT_EQ(Slurp(path), before);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(rig.dir),
                            std::filesystem::directory_iterator()),
              c.badFolder ? 0 : 1)
        << "no temporary file is left behind";
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
    if (c.kind == ProfileEnd::PortClosed) {
        EXPECT_FALSE(rig.end->lineBack);
    } else {
        EXPECT_TRUE(rig.end->lineBack);
        EXPECT_EQ(rig.portLine(), opened);
    }
    const std::size_t written = rig.lib.written.size();
    rig.clock.advance(20000);
    EXPECT_EQ(rig.lib.written.size(), written) << "nothing is sent after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileEndingTest,
    ::testing::Values(Ending{"NoReply", 9, -1, -1, false, ProfileEnd::ReadFailed},
                      Ending{"StoppedAfterTheFirstRead", 3, 0, -1, false, ProfileEnd::Stopped},
                      Ending{"PortClosedUnderIt", 3, -1, 1, false, ProfileEnd::PortClosed},
                      Ending{"FolderMissing", 3, -1, -1, true, ProfileEnd::SaveFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileSessionTest, NoReplySaysSoAndRetriesLikeCommissioning) {
    ProfileRig rig({{3, 9600}});
    const std::string path = rig.oldFile("m.json");
    ASSERT_EQ(rig.session.start(ProfileRig::Row(9, 9600), path, Meta()), "");
    ASSERT_TRUE(rig.runToEnd());
    ASSERT_EQ(rig.end->kind, ProfileEnd::ReadFailed);
    EXPECT_EQ(rig.end->reply.outcome, bus::Outcome::NoReply);
    EXPECT_EQ(rig.lib.written.size(), static_cast<std::size_t>(bus::kConfigureAttempts))
        << "the first read, tried as often as commissioning tries, and nothing after it";
}

struct Refusal {
    const char* name;
    bool portOpen;
    std::string busy;
    bool collision;
    bool noPath;
    std::string why;
};

class ProfileRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProfileRefusalTest, NothingIsSentNorWrittenAndTheLineIsNotHeld) {
    const Refusal& c = GetParam();
    ProfileRig rig({{3, 9600}});
    if (!c.portOpen) rig.comm.CloseComm();
    rig.busy = c.busy;
    rig.lib.clearLog();
    ScanRow row = ProfileRig::Row(3, 9600);
    row.collision = c.collision;
    const std::string path = c.noPath ? "" : (rig.dir / "m.json").string();
    EXPECT_EQ(rig.session.start(row, path, Meta()), c.why);
    rig.clock.advance(5000);
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_TRUE(rig.holds.empty());
    EXPECT_FALSE(rig.session.running());
    EXPECT_FALSE(rig.end.has_value());
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "m.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRefusalTest,
    ::testing::Values(
        Refusal{"PortClosed", false, "", false, false, "串口未打开!"},
        Refusal{"MainWindowSearching", true, "正在自动查找串口", false, false, "正在自动查找串口"},
        Refusal{"Collision", true, "", true, false, "这个地址上有两个模块（冲突），无法单独读取"},
        Refusal{"NoFile", true, "", false, true, "请选择保存配置的文件"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileSessionTest, DroppedAtOnceItSendsNothingMoreWritesNothingAndSetsTheLineBack) {
    ProfileRig rig({{3, 19200}});
    const auto opened = rig.portLine();
    const std::string path = (rig.dir / "m.json").string();
    ASSERT_EQ(rig.session.start(ProfileRig::Row(3, 19200), path, Meta()), "");
    rig.clock.advanceUntil([&] { return rig.lib.written.size() > 2; }, 60000);
    rig.session.cancel();
    const std::size_t sent = rig.lib.written.size();
    rig.clock.advance(20000);
    EXPECT_EQ(rig.lib.written.size(), sent);
    EXPECT_FALSE(rig.end.has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(rig.portLine(), opened);
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kv52::buswin::test
