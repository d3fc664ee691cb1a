// The scanner in virtual time over the recording fake serial library.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "scan_rig.h"

namespace kv52::test {
namespace {

std::string Recv(const Bytes& b) { return "Recv " + codec::GetHEXString(b); }

Bytes BadCrcReply() {
    Bytes b = ValidReply();
    b.back() ^= 0x01;
    return b;
}

// ---------------------------------------------------------------------------------------------
// Set-up and the first trial

TEST(AutoCommSetUp, InitCommClosesTheLinkAndParksTheTimerAtTheStartDelay) {
    ScanRig rig({1});
    ASSERT_EQ(rig.comm->OpenComm(1, 9600, 0, 0), 0);
    rig.timer->setInterval(50);
    rig.timer->setEnabled(true);

    rig.ac->InitComm(*rig.comm, *rig.timer, Probe8());
    EXPECT_FALSE(rig.comm->PortOpen());
    EXPECT_FALSE(rig.timer->enabled());
    EXPECT_EQ(rig.timer->interval(), 300);
    EXPECT_EQ(rig.ac->DetectState(), 0);
    EXPECT_EQ(rig.ac->ComPort(), 0);
    EXPECT_EQ(rig.ac->BaudIndex(), -1);
    EXPECT_EQ(rig.ac->Baudrate(), 0);
    EXPECT_EQ(rig.ac->SendBuff(), Probe8());
    EXPECT_EQ(rig.ac->BaudList(),
              (std::vector<std::int32_t>{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200}));

    // Idle: a tick of the timer does nothing and leaves it off.
    rig.timer->setEnabled(true);
    rig.clock.advance(1000);
    EXPECT_TRUE(rig.trace.empty());
    EXPECT_FALSE(rig.timer->enabled());
}

TEST(AutoCommSetUp, FirstTrialBeginsAtPort1With300Baud300msAfterTheStart) {
    ScanRig rig({1});
    rig.start();
    EXPECT_TRUE(rig.timer->enabled());
    rig.clock.advance(299);
    EXPECT_TRUE(rig.trace.empty());
    rig.clock.advance(1);
    ASSERT_EQ(rig.trace, (std::vector<Trace>{{300, "Start 1 300"}}));
    EXPECT_EQ(rig.ac->ComPort(), 1);
    EXPECT_EQ(rig.ac->Baudrate(), 300);
    EXPECT_TRUE(rig.comm->PortOpen());
    ASSERT_EQ(rig.lib.written.size(), 1u);
    EXPECT_EQ(rig.lib.written[0], Probe8());
    EXPECT_EQ(rig.lib.rateOf(1), 300);
    EXPECT_EQ(rig.lib.modeOf(1), 3);  // 8 data bits, no parity, one stop bit
    // The trial yields to the event loop between closing and opening, and after sending.
    EXPECT_EQ(rig.clock.pumpCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Event sequences: from the first event named `from`, the events that follow with their times
// relative to it.

struct SequenceCase {
    const char* name;
    std::set<int> openable;
    std::vector<ScriptedModule> modules;
    bool continueAfterReply;
    std::string from;
    std::vector<Trace> expected;  // times relative to the `from` event
    bool endsScan;                // nothing follows the expected events
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class AutoCommSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(AutoCommSequence, EventsFollowInOrderAtTheirTimes) {
    const auto& c = GetParam();
    ScanRig rig(c.openable);
    rig.modules = c.modules;
    rig.continueAfterReply = c.continueAfterReply;
    rig.start();
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.find(c.from) != nullptr; }, 60000, 10));
    rig.clock.advance(5000);
    const std::uint64_t t0 = rig.find(c.from)->t;
    auto got = rig.from(c.from, c.endsScan ? 1000 : c.expected.size());
    for (auto& e : got) e.t -= t0;
    EXPECT_EQ(got, c.expected);
}

const ScriptedModule kAt9600{1, 9600, ValidReply(), 20};

INSTANTIATE_TEST_SUITE_P(
    Scan, AutoCommSequence,
    ::testing::Values(
        SequenceCase{"PortThatDoesNotOpenIsLeftAtOnce", {1, 3}, {}, false, "Start 2 300",
                     {{0, "Start 2 300"}, {0, "End 2 300 false"}, {10, "Start 3 300"}}, false},
        SequenceCase{"TrialWithoutReplyAt9600", {1}, {}, false, "Start 1 9600",
                     {{0, "Start 1 9600"}, {100, "End 1 9600 false"}, {110, "Start 1 19200"}}, false},
        SequenceCase{"LastRateMovesToTheNextPortAt300", {1}, {}, false, "Start 1 115200",
                     {{0, "Start 1 115200"}, {100, "End 1 115200 false"}, {110, "Start 2 300"}}, false},
        SequenceCase{"RateTheLinkLacksSkipsOnlyItself", {1}, {}, false, "Start 1 38400",
                     {{0, "Start 1 38400"},
                      {100, "End 1 38400 false"},
                      {110, "Start 1 56000"},
                      {110, "End 1 56000 false"},
                      {120, "Start 1 57600"},
                      {220, "End 1 57600 false"},
                      {230, "Start 1 115200"}},
                     false},
        SequenceCase{"ReplyEndsTheScan", {1}, {kAt9600}, false, "Start 1 9600",
                     // report ~150 ms after the poll that read the bytes, then 300 ms
                     {{0, "Start 1 9600"}, {500, Recv(ValidReply())}, {500, "End 1 9600 true"}, {500, "AllOK"}},
                     true},
        SequenceCase{"ReplyWithinALongWait", {1}, {{1, 1200, ValidReply(), 30}}, false, "Start 1 1200",
                     {{0, "Start 1 1200"}, {500, Recv(ValidReply())}, {500, "End 1 1200 true"}, {500, "AllOK"}},
                     true},
        SequenceCase{"ContinueGoesOnWithTheNextRate", {1}, {kAt9600}, true, "Start 1 9600",
                     {{0, "Start 1 9600"}, {500, Recv(ValidReply())}, {500, "End 1 9600 true"}, {510, "Start 1 19200"}},
                     false},
        SequenceCase{"ContinueAtTheLastRateGoesToTheNextPort", {1}, {{1, 115200, ValidReply(), 5}}, true,
                     "Start 1 115200",
                     {{0, "Start 1 115200"},
                      {500, Recv(ValidReply())},
                      {500, "End 1 115200 true"},
                      {510, "Start 2 300"}},
                     false},
        SequenceCase{"GarbledReplyEndsTheTrialAsWithoutReply",
                     {1},
                     {{1, 9600, BadCrcReply(), 20}, {1, 19200, ValidReply(), 20}},
                     false,
                     "Start 1 9600",
                     {{0, "Start 1 9600"},
                      {500, "End 1 9600 false"},
                      {510, "Start 1 19200"},
                      {1010, Recv(ValidReply())},
                      {1010, "End 1 19200 true"},
                      {1010, "AllOK"}},
                     true},
        SequenceCase{"StrayByteIsNoAnswer", {1}, {{1, 9600, {0x55}, 20}}, false, "Start 1 9600",
                     {{0, "Start 1 9600"}, {500, "End 1 9600 false"}, {510, "Start 1 19200"}}, false},
        SequenceCase{"ValidExceptionReplyIsAnAnswer", {1}, {{1, 9600, {0x01, 0x83, 0x02, 0xC0, 0xF1}, 20}}, false,
                     "Start 1 9600",
                     {{0, "Start 1 9600"}, {500, "Recv 01 83 02 C0 F1"}, {500, "End 1 9600 true"}, {500, "AllOK"}},
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoCommScan, ReplyLeavesThePortClosedTheTimerOffAndNamesTheAnsweringTrial) {
    ScanRig rig({1, 2, 3});
    rig.modules = {{3, 19200, ValidReply(), 5}};
    rig.start();
    ASSERT_TRUE(rig.runToEnd());
    const auto writes = rig.lib.written.size();
    rig.clock.advance(60000);
    EXPECT_EQ(rig.lib.written.size(), writes);  // no further trial
    EXPECT_FALSE(rig.comm->PortOpen());
    EXPECT_FALSE(rig.timer->enabled());
    EXPECT_EQ(rig.ac->ComPort(), 3);
    EXPECT_EQ(rig.ac->Baudrate(), 19200);
    EXPECT_EQ(rig.ac->DetectState(), 3);
    EXPECT_EQ(rig.ac->RecvBuff(), ValidReply());
}

TEST(AutoCommScan, NoModuleEndsAfterPort16WithComPort17) {
    std::set<int> ports;
    for (int p = 1; p <= 20; ++p)
        if (p != 2) ports.insert(p);
    ScanRig rig(ports);
    rig.start();
    ASSERT_TRUE(rig.runToEnd());
    const auto texts = rig.texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "Start 16 115200");
    EXPECT_EQ(texts[texts.size() - 2], "End 16 115200 false");
    EXPECT_EQ(rig.trace.back().t - rig.trace[rig.trace.size() - 2].t, 10u);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const auto& s) { return s.rfind("Recv", 0) == 0; }), 0);
    // Every port that opens is tried at all eleven rates; port 2 only at 300.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const auto& s) { return s.rfind("Start", 0) == 0; }),
              15 * 11 + 1);
    for (const auto& call : rig.lib.calls)
        if (call.name == "sio_open") {
            EXPECT_LE(call.args[0], 16);
        }
    EXPECT_EQ(rig.ac->ComPort(), 17);
    EXPECT_EQ(rig.ac->Baudrate(), 0);
    EXPECT_FALSE(rig.timer->enabled());
    EXPECT_EQ(rig.ac->DetectState(), 1);

    // A second start on the same scanner goes over the ports again from port 1.
    rig.trace.clear();
    rig.ac->StartAutoDetect();
    rig.clock.advance(300);
    EXPECT_EQ(rig.texts(), std::vector<std::string>{"Start 1 300"});
}

// ---------------------------------------------------------------------------------------------
// The reply wait: ten bit times per byte, times 4.5, rounded half to even, at least 100 ms,
// checked by the formula and by the time a silent trial takes.

struct WaitCase {
    std::size_t probeLen;
    std::int32_t rate;
    int waitMs;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.probeLen << " bytes at " << c.rate; }

class AutoCommReplyWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(AutoCommReplyWait, SilentTrialLastsTheWait) {
    const auto& c = GetParam();
    EXPECT_EQ(cAutoComm::ReplyWait(c.probeLen, c.rate), c.waitMs);
    if (c.rate <= 0 || c.rate % 300 != 0) return;  // not a rate of the scan

    ScanRig rig({1});
    rig.start(Bytes(c.probeLen, 0x11));
    const std::string start = "Start 1 " + std::to_string(c.rate);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.find(start) != nullptr; }, 60000, 10));
    rig.clock.advance(static_cast<std::uint64_t>(c.waitMs) + 10);
    const auto got = rig.from(start, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].what, "End 1 " + std::to_string(c.rate) + " false");
    EXPECT_EQ(got[1].t - got[0].t, static_cast<std::uint64_t>(c.waitMs));
}

INSTANTIATE_TEST_SUITE_P(Scan, AutoCommReplyWait,
                         ::testing::Values(WaitCase{8, 300, 1200}, WaitCase{8, 600, 600}, WaitCase{8, 1200, 300},
                                           WaitCase{8, 2400, 150}, WaitCase{8, 4800, 100},
                                           WaitCase{8, 115200, 100}, WaitCase{20, 300, 3000},
                                           WaitCase{20, 2400, 375}, WaitCase{20, 4800, 188},
                                           // halves go to the even neighbour: 112.5 and 187.5
                                           WaitCase{1, 400, 112}, WaitCase{1, 240, 188},
                                           WaitCase{1, 0, 100}));

// ---------------------------------------------------------------------------------------------
// A reply is credited to the trial that drew it, whether the link reports it before or after
// the trial's wait runs out.

struct CreditCase {
    long rate;
    std::uint32_t delayMs;  // from the probe to the module's reply
};

void PrintTo(const CreditCase& c, std::ostream* os) { *os << c.rate << " after " << c.delayMs << " ms"; }

class AutoCommCredit : public ::testing::TestWithParam<CreditCase> {};

TEST_P(AutoCommCredit, ReplyGoesToTheTrialThatDrewIt) {
    const auto& c = GetParam();
    ScanRig rig({1, 3});
    rig.modules = {{3, c.rate, ValidReply(), c.delayMs}};
    rig.start();
    ASSERT_TRUE(rig.runToEnd());
    const std::string rate = std::to_string(c.rate);
    const auto tail = rig.from("Start 3 " + rate, 10);
    std::vector<std::string> texts;
    for (const auto& e : tail) texts.push_back(e.what);
    EXPECT_EQ(texts, (std::vector<std::string>{"Start 3 " + rate, Recv(ValidReply()), "End 3 " + rate + " true", "AllOK"}));
    EXPECT_EQ(rig.ac->ComPort(), 3);
    EXPECT_EQ(rig.ac->Baudrate(), c.rate);
    const auto all = rig.texts();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.find("true") != std::string::npos; }), 1);
    // The reply step comes 300 ms after the link's report: a poll reads the bytes within 50 ms
    // of their arrival and the report follows that read after more than 100 ms of silence.
    const std::uint64_t wait = static_cast<std::uint64_t>(cAutoComm::ReplyWait(8, static_cast<std::int32_t>(c.rate)));
    EXPECT_LE(tail[1].t - tail[0].t, std::max<std::uint64_t>(wait, c.delayMs + 50 + 150) + 300);
}

INSTANTIATE_TEST_SUITE_P(Scan, AutoCommCredit,
                         ::testing::Values(CreditCase{300, 5}, CreditCase{300, 900}, CreditCase{2400, 5},
                                           CreditCase{2400, 60}, CreditCase{4800, 5}, CreditCase{4800, 45},
                                           CreditCase{9600, 5}, CreditCase{19200, 5}, CreditCase{38400, 5},
                                           CreditCase{57600, 5}, CreditCase{115200, 5}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "_after_" + std::to_string(info.param.delayMs) + "ms";
                         });

// Port 1 babbles through the whole 300 baud trial (wait and report guard), and a module answers
// the probe at 600 baud. The line that never fell silent ends its own trial as without reply,
// and the babble the link still holds is credited to no trial: not when the link reports it
// between the trials (true), nor as part of the 600 baud trial's reply.
class AutoCommBabble : public ::testing::TestWithParam<bool> {};

TEST_P(AutoCommBabble, EarlierBytesAreNotPartOfTheNextReply) {
    ScanRig rig({1});
    for (std::uint32_t t = 310; t <= 2440; t += 40) rig.lib.queueIncoming(1, {0xA5}, t);
    rig.modules = {{1, 600, ValidReply(), 30}};
    if (GetParam()) {
        rig.ac->EndDetect.subscribe([&rig](int, int rate, bool) {
            if (rate != 300) return;
            ASSERT_GT(rig.comm->DataLen(), 0);
            rig.comm->OnComm.raise();
        });
    }
    rig.start();
    ASSERT_TRUE(rig.runToEnd());
    const auto wait300 = 1200u, guard = static_cast<unsigned>(cAutoComm::kReportGuardMs);
    EXPECT_EQ(rig.trace, (std::vector<Trace>{{300, "Start 1 300"},
                                             {300 + wait300 + guard, "End 1 300 false"},
                                             {300 + wait300 + guard + 10, "Start 1 600"},
                                             {300 + wait300 + guard + 10 + 500, Recv(ValidReply())},
                                             {300 + wait300 + guard + 10 + 500, "End 1 600 true"},
                                             {300 + wait300 + guard + 10 + 500, "AllOK"}}));
}

INSTANTIATE_TEST_SUITE_P(Scan, AutoCommBabble, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReportedBetweenTrials" : "NotReported"; });

// A report of the link while no trial awaits a reply, or with nothing received, changes nothing.
// With all sixteen ports open and silent but one, the module is found on any port at any rate
// of the list that the link can drive.
class AutoCommAnyPortAnyRate : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(AutoCommAnyPortAnyRate, ModuleIsFound) {
    const auto [port, rate] = GetParam();
    std::set<int> all;
    for (int p = 1; p <= 16; ++p) all.insert(p);
    ScanRig rig(all);
    rig.modules = {{port, rate, ValidReply(), 5}};
    rig.start();
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(rig.ac->ComPort(), port);
    EXPECT_EQ(rig.ac->Baudrate(), rate);
    const auto texts = rig.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "End " + std::to_string(port) + " " + std::to_string(rate) + " true");
}

INSTANTIATE_TEST_SUITE_P(Scan, AutoCommAnyPortAnyRate,
                         ::testing::Combine(::testing::Values(1, 9, 16),
                                            ::testing::Values(300, 600, 1200, 2400, 4800, 9600, 19200, 38400,
                                                              57600, 115200)),
                         [](const auto& info) {
                             return "COM" + std::to_string(std::get<0>(info.param)) + "_at_" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(AutoCommCredit, ReportsWithoutAReplyOfTheCurrentTrialAreIgnored) {
    ScanRig rig({1});
    rig.ac->InitComm(*rig.comm, *rig.timer, Probe8());
    rig.comm->OnComm.raise();  // before the scan: no trial, no rate to credit
    rig.clock.advance(1000);
    EXPECT_TRUE(rig.trace.empty());
    EXPECT_FALSE(rig.timer->enabled());

    rig.ac->StartAutoDetect();
    rig.clock.advance(310);  // the 300 baud trial is waiting, nothing received
    rig.comm->OnComm.raise();
    rig.clock.advance(1199);
    EXPECT_EQ(rig.trace, (std::vector<Trace>{{1300, "Start 1 300"}, {2500, "End 1 300 false"}}));
}

// ---------------------------------------------------------------------------------------------
// The owner may release the scanner from inside any of its events or a yield of its trial step:
// the tick stops there, and nothing reaches the released scanner afterwards.

struct ReleaseCase {
    const char* name;
    std::string event;  // prefix of the trace entry whose handler releases the scanner
    std::vector<std::string> expected;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class AutoCommRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(AutoCommRelease, ReleasingFromAHandlerIsSafe) {
    const auto& c = GetParam();
    ScanRig rig({1});
    rig.modules = {{1, 300, ValidReply(), 30}};
    const std::string event = c.event;
    auto release = [&rig] { rig.ac.reset(); };
    if (event == "yield") {
        rig.clock.setOnPump([&] { if (rig.ac) release(); });
    } else {
        auto hook = [&rig, event, release](auto&&...) {
            if (rig.ac && !rig.trace.empty() && rig.trace.back().what.rfind(event, 0) == 0) release();
        };
        rig.ac->RecvData.subscribe(hook);
        rig.ac->StartDetect.subscribe(hook);
        rig.ac->EndDetect.subscribe(hook);
        rig.ac->AllOK.subscribe(hook);
    }
    rig.start();
    rig.clock.advance(20000);
    EXPECT_EQ(rig.ac, nullptr);
    EXPECT_EQ(rig.texts(), c.expected);
    EXPECT_EQ(rig.comm->OnComm.listenerCount(), 0u);
    EXPECT_FALSE(rig.timer->enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Scan, AutoCommRelease,
    ::testing::Values(ReleaseCase{"InStartDetect", "Start", {"Start 1 300"}},
                      ReleaseCase{"InAYield", "yield", {"Start 1 300"}},
                      ReleaseCase{"InRecvData", "Recv", {"Start 1 300", Recv(ValidReply())}},
                      ReleaseCase{"InEndDetect", "End", {"Start 1 300", Recv(ValidReply()), "End 1 300 true"}},
                      ReleaseCase{"InAllOK", "AllOK", {"Start 1 300", Recv(ValidReply()), "End 1 300 true", "AllOK"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv52::test
