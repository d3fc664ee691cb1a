// The one write path in virtual time against modules of the simulator's model: what the policy
// refuses sends nothing, what it allows is one write frame and one read-back, each value has
// its result and its audit entry, and what was written shows in the module's state at once.
#include "daemon/write_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fake_bus.h"

namespace kv52::daemon::test {
namespace {

// One module, boiler-1 at station 3, polled once before each test. Time passes only through step()
// on the virtual clock, so a test decides exactly when frames go out.
class WritePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bus.add(3);
        LineConfig l;
        l.port = "/dev/fake";
        l.timeoutMs = 100;
        l.retries = 0;
        ModuleConfig m;
        m.station = 3;
        m.unit = 3;
        m.name = "boiler-1";
        l.modules.push_back(m);
        owner = std::make_unique<LineOwner>(l, PollConfig{}, bus.lib, FakeBus::kPort, bus.clock,
                                            bus.sleeper);
        owner->setOpener([this] { return bus.open(); });
        owner->setIdleWait([this](std::uint32_t ms) { bus.clock.advance(ms); });
        // Keeps every state the owner reports, so a test can see that a write was announced and
        // not only stored.
        owner->setObserver([this](const ModuleState& s) { seen.push_back(s); });
        audit.setClock([] { return 1766042400.0; });
        allow({"enable", "offset", "type"});
        runFor(500);  // the first poll: temperatures, enables, the settings block
    }
    // Replaces the whole policy for boiler-1 with these names. The target holds the owner's raw
    // pointer, so it is called after the owner exists.
    void allow(std::vector<std::string> names) {
        paths.setTargets({{"boiler-1", {owner.get(), owner->config().modules[0], names}}});
    }
    // Steps the owner until `ms` have passed. The rest of the time is given to step() as its
    // limit, and the loop ends because the steps move the virtual clock.
    void runFor(std::uint64_t ms) {
        const std::uint64_t end = bus.clock.now() + ms;
        while (bus.clock.now() < end)
            owner->step(static_cast<std::uint32_t>(end - bus.clock.now()));
    }
    // Makes the asynchronous write look synchronous: it hands the values over, then steps the
    // owner until the callback has filled `got`. The limit of 100 steps turns a write that gives
    // no results into a failed test instead of an endless loop.
    std::vector<WriteResult> write(std::vector<std::pair<std::string, WriteValue>> values,
                                   std::string module = "boiler-1") {
        std::optional<std::vector<WriteResult>> got;
        paths.write({Door::Console, "alice", module, std::move(values)},
                    [&](std::vector<WriteResult> r) { got = std::move(r); });
        for (int i = 0; i < 100 && !got; ++i) owner->step(50);
        EXPECT_TRUE(got) << "no results";
        return got.value_or(std::vector<WriteResult>{});
    }
    // Write frames (0x06, 0x10) on the line since `from`.
    std::vector<Bytes> writesSince(std::size_t from) const {
        // Byte 0 of a frame is the station and byte 1 the function code. Reads are left out, so
        // polls and read-backs do not count.
        std::vector<Bytes> out;
        for (std::size_t i = from; i < bus.lib.written.size(); ++i)
            if (bus.lib.written[i][1] == 0x06 || bus.lib.written[i][1] == 0x10)
                out.push_back(bus.lib.written[i]);
        return out;
    }

    FakeBus bus;
    std::unique_ptr<LineOwner> owner;
    std::vector<ModuleState> seen;
    Audit audit;
    // Comes after `audit`, which it is built with, and is destroyed before `audit` and `owner`,
    // which it refers to.
    WritePath paths{audit};
};

struct RefusedCase {
    const char* name;
    std::string module;
    std::string key;
    WriteValue value;
    const char* why;  // part of the reason
};

// Runs the fixture's SetUp for each row, so every refusal starts from a polled module and an empty
// audit.
class RefusedTest : public WritePathTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, SendsNothingAndSaysWhy) {
    const RefusedCase& c = GetParam();
    // The first poll has already sent frames, so only those from this index on belong to the
    // write.
    const std::size_t before = bus.lib.written.size();
    const auto r = write({{c.key, c.value}}, c.module);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].outcome, WriteOutcome::Refused);
    EXPECT_NE(r[0].detail.find(c.why), std::string::npos) << r[0].detail;
    EXPECT_EQ(r[0].key, c.key);
    EXPECT_TRUE(writesSince(before).empty());
    // A refusal is audited too, and with the key that was asked for, even when no such value or
    // module exists.
    ASSERT_EQ(audit.recent().size(), 1u);
    EXPECT_EQ(audit.recent().back().result, "refused");
    EXPECT_EQ(audit.recent().back().value, c.key);
}

// Each row fails for one reason. ch2.k is a real value that the policy leaves out, while
// ch1.station and ch1.temp are refused for what they are. An offset is kept in tenths in a signed
// 16-bit register, so the limit is 32767 / 10 = 3276.7 and 5000.0 does not fit.
INSTANTIATE_TEST_SUITE_P(
    Policy, RefusedTest,
    ::testing::Values(
        RefusedCase{"NotAllowed", "boiler-1", "ch2.k", 3.0, "not a value kv52d may write"},
        RefusedCase{"Station", "boiler-1", "ch1.station", 7.0, "commissioning only"},
        RefusedCase{"ReadOnly", "boiler-1", "ch1.temp", 7.0, "read-only"},
        RefusedCase{"NoSuchValue", "boiler-1", "ch1.colour", 7.0, "no value named"},
        RefusedCase{"ChannelZero", "boiler-1", "ch0.offset", 1.0, "channels are 1 to 32"},
        RefusedCase{"Channel33", "boiler-1", "ch33.offset", 1.0, "channels are 1 to 32"},
        RefusedCase{"NotAKey", "boiler-1", "offset", 1.0, "keys are chN.NAME"},
        RefusedCase{"OutOfRange", "boiler-1", "ch1.offset", 5000.0, "3276.7"},
        RefusedCase{"NotAType", "boiler-1", "ch1.type", std::string("K-type"), "K-type"},
        RefusedCase{"BoolForNumber", "boiler-1", "ch1.offset", true, "true or false"},
        RefusedCase{"NoModule", "boiler-9", "ch1.offset", 1.0, "no module named"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WritePathTest, AnAllowedValueIsOneWriteFrameAndOneReadBack) {
    const std::size_t before = bus.lib.written.size();
    const auto r = write({{"ch7.offset", -1.5}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].outcome, WriteOutcome::Confirmed) << r[0].detail;
    EXPECT_EQ(r[0].wanted, "-1.5");
    EXPECT_EQ(r[0].readBack, "-1.5");
    // RegisterOf counts channels from 0, so ch7 is index 6.
    const std::uint16_t reg = catalog::RegisterOf(catalog::Get(catalog::Id::Offset), 6);
    const std::vector<Bytes> sent(bus.lib.written.begin() + static_cast<long>(before),
                                  bus.lib.written.end());
    // Everything sent since `before` is counted, not only writes, so no poll may come between the
    // write and its read-back.
    ASSERT_EQ(sent.size(), 2u);
    // -1.5 in tenths is -15, which as a 16-bit two's complement is 65536 - 15 = 65521 = 0xFFF1.
    EXPECT_EQ(sent[0], codec::AppendCRC(rtu::WriteSingleRequest(3, reg, 0xFFF1)));
    EXPECT_EQ(sent[1], codec::AppendCRC(rtu::ReadHoldingRequest(3, reg, 1)));
    // Known from the read-back: the next write says what the module held.
    EXPECT_EQ(write({{"ch7.offset", 2.0}})[0].old, "-1.5");
}

TEST_F(WritePathTest, NeighbouringValuesAreOneFrameAndEachHasItsResult) {
    const std::size_t before = bus.lib.written.size();
    // The types of channels 3 and 4 lie side by side and can share a frame. ch5.k is not allowed,
    // and its refusal must not hold back the other two.
    const auto r = write({{"ch3.type", std::string("NTC")},
                          {"ch4.type", std::string("pt1000")},
                          {"ch5.k", 2.0}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].outcome, WriteOutcome::Confirmed);
    EXPECT_EQ(r[0].readBack, "NTC");
    // Written as "pt1000" and reported as PT1000: case does not matter on the way in, and the
    // read-back uses the catalog's spelling.
    EXPECT_EQ(r[1].readBack, "PT1000");
    EXPECT_EQ(r[2].outcome, WriteOutcome::Refused);
    const auto w = writesSince(before);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0][1], 0x10);
    // One write frame and one read-back, which covers both registers.
    EXPECT_EQ(bus.lib.written.size() - before, 2u);
    EXPECT_EQ(audit.recent().size(), 3u);
}

TEST_F(WritePathTest, AnEnableWrittenShowsInTheStateAtOnce) {
    // Index 0 is ch1. `enabled` is empty until it has been polled, so it is tested before it is
    // read.
    ASSERT_TRUE(owner->modules()[0].enabled && (*owner->modules()[0].enabled)[0]);
    // Drops the states from the first poll, so whatever is in `seen` afterwards was reported
    // because of the write.
    seen.clear();
    const auto r = write({{"ch1.enable", false}});
    ASSERT_EQ(r[0].outcome, WriteOutcome::Confirmed) << r[0].detail;
    EXPECT_EQ(r[0].old, "on");
    EXPECT_EQ(r[0].wanted, "off");
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE((*seen.back().enabled)[0]);
    EXPECT_FALSE((*owner->modules()[0].enabled)[0]);
}

TEST_F(WritePathTest, AModuleThatDoesNotAnswerIsNoReply) {
    // The 0 is the module's place on the bus, not its station, which is 3.
    bus.power(0, false);
    const auto r = write({{"ch2.offset", 0.5}});
    EXPECT_EQ(r[0].outcome, WriteOutcome::NoReply);
    EXPECT_EQ(audit.recent().back().result, "no_reply");
}

TEST_F(WritePathTest, ANarrowerPolicyRefusesWhatItLeftOut) {
    allow({"enable"});
    EXPECT_EQ(write({{"ch2.offset", 0.5}})[0].outcome, WriteOutcome::Refused);
    // An enable takes the words on and off as well as a bool.
    EXPECT_EQ(write({{"ch2.enable", std::string("off")}})[0].outcome, WriteOutcome::Confirmed);
}

TEST_F(WritePathTest, ModbusRegistersAreAllowedOnlyWhenEveryOneIs) {
    const std::uint16_t off = catalog::Get(catalog::Id::Offset).base;
    const std::uint16_t k = catalog::Get(catalog::Id::K).base;
    // registersAllowed answers with a reason, and an empty one means allowed. 32 registers from
    // `off` are exactly the 32 channels; two from off + 31 take in the last offset and the
    // register after it, and that one is enough to refuse the whole range.
    const struct {
        std::uint16_t start, count;
        bool ok;
    } rows[] = {
        {off, 32, true},
        {static_cast<std::uint16_t>(off + 31), 2, false},  // beyond the offsets
        {k, 1, false},                                     // not allowed
        {regs::kStation, 1, false},
        {catalog::Get(catalog::Id::Restart).base, 1, false},
        {catalog::Get(catalog::Id::CommReset).base, 1, false},
        {regs::kTempBase, 1, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(paths.registersAllowed(owner.get(), 3, row.start, row.count).empty(), row.ok)
            << row.start << "+" << row.count;
    EXPECT_FALSE(paths.registersAllowed(owner.get(), 4, off, 1).empty());  // no such module
}

// A Modbus client's frame goes to the owner directly and not through WritePath::write.
// recordClientWrite is called with the reply and sees to the read-back and the audit entry.
TEST_F(WritePathTest, AClientsWriteIsReadBackAndAudited) {
    // The enables start at channel 1, so base + 1 is ch2.
    const std::uint16_t reg = regs::kEnableBase + 1;
    const Bytes payload = rtu::WriteSingleRequest(3, reg, 0);
    std::optional<rtu::Reply> reply;
    owner->submit(1, payload, [&](const rtu::Reply& r) {
        reply = r;
        paths.recordClientWrite("127.0.0.1:5555", owner.get(), 3, payload, r, "");
    });
    // Waits for the audit entry rather than the reply, because the entry is made only after the
    // read-back that follows the reply.
    for (int i = 0; i < 100 && audit.recent().empty(); ++i) owner->step(50);
    ASSERT_EQ(audit.recent().size(), 1u);
    const AuditEntry e = audit.recent().back();
    EXPECT_EQ(e.door, Door::ModbusTcp);
    EXPECT_EQ(e.value, "ch2.enable");
    EXPECT_EQ(e.old, "on");
    EXPECT_EQ(e.wanted, "off");
    EXPECT_EQ(e.result, "confirmed");
    EXPECT_FALSE((*owner->modules()[0].enabled)[1]);
}

TEST(AuditTest, AppendsOneJsonLineAnEntryToAFileOthersCannotRead) {
    const std::string path = testing::TempDir() + "/kv52d-audit-test.jsonl";
    // The audit appends, so lines left by an earlier run would spoil the count.
    std::remove(path.c_str());
    // The 2 is how many entries stay in memory; the file has no such limit.
    Audit a(path, 2);
    std::vector<std::string> logged;
    a.setLog([&](Level, const std::string& s) { logged.push_back(s); });
    a.setClock([] { return 1766042400.5; });
    // The third key holds quotes and a line break. Both must be escaped in the JSON, or the entry
    // would spread over two lines and parsing line by line would fail.
    for (const char* v : {"ch1.offset", "ch2.offset", "ch3.\"x\"\n"})
        a.add({0, Door::Mqtt, "mqtt", "boiler-1", v, "1", "2", "refused", "why"});
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits. 0640 lets the owner read and write, the group read, and
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["time"], "2025-12-18T07:20:00.500Z");
        EXPECT_EQ(j["door"], "mqtt");
        ++n;
    }
    EXPECT_EQ(n, 3);
    EXPECT_EQ(logged.size(), 3u);
    const auto recent = nlohmann::json::parse(a.recentJson());
    ASSERT_EQ(recent.size(), 2u);  // the ring keeps the latest
    EXPECT_EQ(recent[1]["value"], "ch3.\"x\"\n");
    std::remove(path.c_str());
}

TEST(AuditTest, AFileThatCannotBeWrittenIsToldOnceAndNeverFatal) {
    // The directory does not exist, so the file cannot be opened.
    Audit a("/nonexistent-dir/audit.jsonl");
    std::vector<std::string> logged;
    a.setLog([&](Level, const std::string& s) { logged.push_back(s); });
    a.add({0, Door::Console, "alice", "m", "ch1.enable", "on", "off", "confirmed", ""});
    a.add({0, Door::Console, "alice", "m", "ch1.enable", "off", "on", "confirmed", ""});
    int told = 0;
    // Each match adds 1. Two entries were added but only one complaint is expected, so a full disk
    // or a wrong path does not flood the log.
    for (const auto& s : logged) told += s.find("cannot be written") != std::string::npos;
    EXPECT_EQ(told, 1);
    // The entries are still kept in memory when the file fails.
    EXPECT_EQ(a.recent().size(), 2u);
}

}  // namespace
}  // namespace kv52::daemon::test
