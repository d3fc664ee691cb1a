// The bus window over a network line, in virtual time: the port's line is a table entry's URL
// (the fake line of modules behind it). Over tcp:// and modbus-tcp:// commissioning is refused
// with nothing sent, as kv52ctl refuses it; a scan sweeps only the line's own rate there, and
// through a gateway without the roll call at address 0; rfc2217:// and a local port do both.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "buswin/commission_session.h"
#include "buswin/scan_session.h"
#include "fake_bus.h"
#include "serial/comm.h"
#include "serial/sio_net.h"

namespace kv52::buswin::test {
namespace {

using bus::test::FakeBus;
using bus::test::ModuleAt;

constexpr int kPort = 1;

// The fake line, claiming to be the network line `url` (none: a local port).
class NetFake final : public ISerialLib, public INetLines {
  public:
    // The URL changes only what netLine() reports; no network connection is opened for it.
    NetFake(FakeSerialLib& to, std::string url) : m_to(to), m_url(std::move(url)) {}
    // The port number is ignored, as there is one line. An empty URL gives nullopt, which marks a
    // local port; any other must be one ParseNetUrl accepts, since its result is dereferenced
    // directly.
    std::optional<NetLineInfo> netLine(int) const override {
        if (m_url.empty()) return std::nullopt;
        return NetLineOfUrl(*net::ParseNetUrl(m_url));
    }
    // This and the calls below go straight to the fake library, so frames still reach FakeBus and
    // appear in lib.written whatever kind of line is claimed.
    int sio_open(int p) override { return m_to.sio_open(p); }
    int sio_close(int p) override { return m_to.sio_close(p); }
    int sio_ioctl(int p, int b, int m) override { return m_to.sio_ioctl(p, b, m); }
    int sio_flowctrl(int p, int m) override { return m_to.sio_flowctrl(p, m); }
    int sio_DTR(int p, int m) override { return m_to.sio_DTR(p, m); }
    int sio_RTS(int p, int m) override { return m_to.sio_RTS(p, m); }
    long sio_getbaud(int p) override { return m_to.sio_getbaud(p); }
    int sio_read(int p, std::uint8_t* b, int n) override { return m_to.sio_read(p, b, n); }
    int sio_write(int p, const std::uint8_t* b, int n) override { return m_to.sio_write(p, b, n); }
    int sio_GetWriteTimeouts(int p, std::int32_t& t) override {
        return m_to.sio_GetWriteTimeouts(p, t);
    }
    int sio_SetWriteTimeouts(int p, std::int32_t t) override {
        return m_to.sio_SetWriteTimeouts(p, t);
    }

  private:
    // Not owned: the library must outlive this wrapper, which NetRig ensures by declaring lib
    // first.
    FakeSerialLib& m_to;
    std::string m_url;
};

class NetRig {
  public:
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    FakeBus bus{lib, clock};
    // Declared before comm because comm is built on it and members are initialised in declaration
    // order.
    NetFake line;
    std::unique_ptr<VirtualTimer> commTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> engineTimer = clock.makeTimer();
    cComm comm;
    std::vector<bool> holds;
    std::optional<ScanEnd> scanEnd;
    std::optional<CommissionEnd> commissionEnd;
    // Both sessions share these, including the one engine timer and the holds log, so a test runs
    // only one of them.
    ScanSession::Deps deps{[this] { return &comm; }, clock, *engineTimer, [] { return ""; },
                           [this](bool on) {
                               // Besides logging the hold, this marks the port as borrowed in
                               // cComm for as long as a session has the line.
                               holds.push_back(on);
                               comm.setBorrowed(on);
                           }};
    ScanSession scan{deps, ScanSession::Events{{}, {}, [this](const ScanEnd& e) { scanEnd = e; }}};
    CommissionSession commission{
        deps, CommissionSession::Events{{}, [this](const CommissionEnd& e) { commissionEnd = e; }}};

    // baud is the rate the port is opened at, which a fixed-rate line keeps. The log is cleared
    // last, so lib.written holds only what a session sends.
    NetRig(const std::string& url, const std::vector<ModuleAt>& modules, std::int32_t baud = 9600)
        : line(lib, url), comm(line, clock) {
        lib.setOpenable({kPort});
        comm.InitObject(*commTimer);
        for (const ModuleAt& m : modules) bus.add(m);
        EXPECT_EQ(comm.OpenComm(kPort, baud, 0, 0), 0);
        lib.clearLog();
    }
    bool anyToAddressZero() const {
        // The first byte of a frame is the station, and 0 is the roll call to all modules.
        for (const Bytes& f : lib.written)
            if (!f.empty() && f[0] == 0) return true;
        return false;
    }
};

struct Line {
    const char* name;
    std::string url;
    bool commissions;     // commissioning may run
    std::string refusal;  // why not
    long ownRate;         // the one rate a scan sweeps; 0: every rate ticked
    bool rollCall;        // the scan calls address 0 first
};

// The refusal texts are compared word for word. This one says that a serial server sets the rate
// itself, so modules cannot be called at each rate; the next says that a gateway neither forwards
// address 0 nor changes the rate.
const std::string kFixed =
    "串口服务器（tcp://）的波特率由服务器决定，无法设置新模块：要按每个波特率呼叫模块再改它的波特率"
    "。请用 rfc2217:// 或本地串口";
const std::string kGateway =
    "Modbus TCP 网关（modbus-tcp://）不转发地址 0，也不能改波特率，无法设置新模块。请用 "
    "rfc2217:// 或本地串口";

class NetLineTest : public ::testing::TestWithParam<Line> {};

TEST_P(NetLineTest, CommissioningIsRefusedWhereKv52ctlRefusesItWithNothingSent) {
    const Line& c = GetParam();
    NetRig rig(c.url, {{3, 9600}});
    bus::CommissionTarget t;
    t.station = 7;
    // The check on its own and start() below must give the same reason, so both are compared with
    // the table.
    EXPECT_EQ(CommissionRefusal(rig.comm), c.refusal);
    const std::string why = rig.commission.start(t, 1000);
    // Where commissioning is allowed, only its start is tested here; drop() ends it, as the full
    // run has its own tests.
    if (c.commissions) {
        EXPECT_EQ(why, "");
        rig.commission.drop();
        return;
    }
    EXPECT_EQ(why, c.refusal);
    rig.clock.advance(5000);
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_TRUE(rig.holds.empty());
    EXPECT_FALSE(rig.commission.running());
}

TEST_P(NetLineTest, AScanSweepsOnlyTheRatesTheLineCanRun) {
    const Line& c = GetParam();
    // One module at the port's rate and one at another: the second shows whether the scan left the
    // line's own rate.
    NetRig rig(c.url, {{3, 9600}, {4, 19200}}, 9600);
    EXPECT_EQ(OwnRateOf(rig.comm), c.ownRate);
    // Both rates are ticked and both stations lie within 1 to 5, so only the kind of line can keep
    // a module out of the result.
    ASSERT_EQ(rig.scan.start(1, 5, {9600, 19200}), "");
    rig.clock.advanceUntil([&] { return rig.scanEnd.has_value(); }, 600000);
    ASSERT_TRUE(rig.scanEnd.has_value());
    std::vector<int> found;
    for (const ScanRow& r : rig.scan.rows()) found.push_back(r.station);
    // On a line fixed at 9600 station 4, listening at 19200, never hears a call. With ownRate 0
    // both rates are swept and both modules are found.
    const std::vector<int> expected = c.ownRate ? std::vector<int>{3} : std::vector<int>{3, 4};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(rig.anyToAddressZero(), c.rollCall);
    EXPECT_EQ(rig.lib.rateOf(kPort), 9600) << "the line is back at its rate";
}

// The serial server and the gateway differ in one point that matters to a scan: both keep to 9600,
// but only the server still gets the call to address 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, NetLineTest,
    ::testing::Values(Line{"LocalPort", "", true, "", 0, true},
                      Line{"Rfc2217", "rfc2217://127.0.0.1:2217", true, "", 0, true},
                      Line{"SerialServer", "tcp://127.0.0.1:4001", false, kFixed, 9600, true},
                      Line{"Gateway", "modbus-tcp://127.0.0.1:502", false, kGateway, 9600, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share this suite name because the parameterised cases run under the name
// Lines/NetLineTest.
TEST(NetLineTest, ARateTheUrlNamesIsTheOneSweptWhateverIsTicked) {
    NetRig rig("tcp://127.0.0.1:4001?baud=19200", {{3, 9600}, {4, 19200}}, 19200);
    EXPECT_EQ(OwnRateOf(rig.comm), 19200);
    // Only 9600 is ticked, where station 3 would answer. Finding station 4 alone proves that the
    // URL's 19200 replaced the ticked rate instead of being added to it.
    ASSERT_EQ(rig.scan.start(1, 5, {9600}), "");
    rig.clock.advanceUntil([&] { return rig.scanEnd.has_value(); }, 600000);
    ASSERT_EQ(rig.scan.rows().size(), 1u);
    EXPECT_EQ(rig.scan.rows()[0].station, 4);
    EXPECT_EQ(rig.scan.rows()[0].line.baud, 19200);
}

}  // namespace
}  // namespace kv52::buswin::test
