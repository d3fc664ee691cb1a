// Live polling "as fast as the line allows" in the real windows against kv52-sim on a pty at
// 9600 and 115200 bit/s: the period of one reading of the 32 temperatures against its limit
// (request and reply on the wire plus the module's turnaround), how often the engine's timer
// woke per reading, and, meanwhile, how late a 10 ms timer of the window's event loop fires.
// The event loop runs as the application runs it while a figure is taken (the tests' WaitFor
// pauses 5 ms between events, which would add up to that much to every reading). Each figure
// is the median of repeated runs, with the smallest and largest run beside it; the
// core's blocking engine on the same simulator is the reference pace.
//
//   kv52_bench_overview_poll [seconds per run, default 3] [runs, default 5]
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/frm_overview.h"
#include "e2e_window_rig.h"
#include "overview/poll_scheduler.h"
#include "platform/steady_clock.h"
#include "wire/line.h"
#include "rtu/rtu.h"
#include "rtu/transaction.h"

namespace kv52::test {
namespace {

constexpr std::size_t kRequestBytes = 8;
constexpr std::size_t kReplyBytes = 5 + 2 * 32;

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread Of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

double Percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

// The simulator's own pace: the core's blocking engine reading the same 32 registers in a
// tight loop, without any window or event loop.
double BlockingPeriodMs(const std::string& path, long baud, int readings) {
    PortTable ports({{kWindowComPort, path}});
    PosixSerialLib lib(ports);
    if (lib.sio_open(kWindowComPort) != SIO_OK) return 0;
    lib.sio_ioctl(kWindowComPort, baud == 9600 ? BAUD_9600 : BAUD_115200, P_NONE | BIT_8 | STOP_1);
    SteadyTickCounter ticks;
    RealSleeper sleeper;
    rtu::EngineOptions o;
    o.line.baud = baud;
    rtu::Transactor t(lib, ticks, sleeper, kWindowComPort, o);
    QElapsedTimer clock;
    clock.start();
    int ok = 0;
    for (int i = 0; i < readings; ++i)
        if (t.transact(rtu::ReadHoldingRequest(1, 0x28, 32)).outcome == rtu::Outcome::Ok) ++ok;
    lib.sio_close(kWindowComPort);
    return ok ? static_cast<double>(clock.nsecsElapsed()) / 1e6 / ok : 0;
}

struct WindowRun {
    double periodMs = 0;
    double wakesPerReading = 0;
    std::uint64_t noReply = 0, bad = 0;
};

void Run(int rateIndex, long baud, int seconds, int runs) {
    const LineSettings line{baud, Parity::None, 1};
    const double wire = WireMs(kRequestBytes + kReplyBytes, line);
    const double turnaround = FrameGapMs(line);
    const double limit = overview::WireLimitMs(line, kRequestBytes, kReplyBytes);
    std::printf(
        "%s: request %zu + reply %zu bytes: wire %.2f ms + turnaround %.2f ms = limit %.2f ms\n",
        LineText(line).c_str(), kRequestBytes, kReplyBytes, wire, turnaround, limit);

    SimProcess sim({"--baud", std::to_string(baud), "--seed", "1"});
    if (sim.path().empty()) {
        std::printf("  kv52-sim did not start\n");
        return;
    }
    std::vector<WindowRun> window;
    std::vector<double> lateMs;
    {
        LiveWindow live(sim.path());
        if (!live.open(rateIndex)) {
            std::printf("  port did not open at %ld\n", baud);
            return;
        }
        frmOverview* ov = ShowOverview(live.w());
        ov->findChild<QCheckBox*>(QStringLiteral("chkFast"))->setChecked(true);
        // Every wake of the engine's timer, whatever it found.
        std::uint64_t wakes = 0;
        if (QTimer* engine = ov->findChild<QTimer*>(QStringLiteral("overviewEngineTimer")))
            QObject::connect(engine, &QTimer::timeout, [&wakes] { ++wakes; });
        // Its waits finer than a millisecond run on a kernel timer the event loop watches.
        for (QSocketNotifier* fine : ov->findChildren<QSocketNotifier*>())
            QObject::connect(fine, &QSocketNotifier::activated, [&wakes] { ++wakes; });
        QElapsedTimer clock;
        clock.start();
        for (int r = 0; r < runs; ++r) {
            const auto& c = ov->session().counters();
            const std::uint64_t noReply0 = c.noReply(), bad0 = c.badReplies();
            ov->findChild<QPushButton*>(QStringLiteral("cmdStartPoll"))->click();
            const std::size_t warm = ov->trend().size() + 5;
            RunEventLoopUntil([&] { return ov->trend().size() >= warm; }, 10000);

            // The 10 ms timer: each firing's lateness against the time it was due.
            qint64 last = clock.nsecsElapsed();
            QTimer probe;
            probe.setTimerType(Qt::PreciseTimer);
            probe.setInterval(10);
            QObject::connect(&probe, &QTimer::timeout, [&] {
                const qint64 now = clock.nsecsElapsed();
                lateMs.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 10.0));
                last = now;
            });
            const std::size_t first = ov->trend().size();
            const std::uint64_t wakes0 = wakes;
            const qint64 startNs = clock.nsecsElapsed();
            last = startNs;
            probe.start();
            // The event loop as the application runs it: no pauses between events.
            RunEventLoopUntil(
                [&] { return clock.nsecsElapsed() - startNs > qint64(seconds) * 1'000'000'000; },
                seconds * 1000 + 5000);
            probe.stop();
            const std::size_t readings = ov->trend().size() - first;
            const double elapsedMs = static_cast<double>(clock.nsecsElapsed() - startNs) / 1e6;
            const std::uint64_t wakesRun = wakes - wakes0;
            ov->findChild<QPushButton*>(QStringLiteral("cmdStopPoll"))->click();
            WaitFor([&] { return !ov->session().working(); }, 5000);
            WindowRun w;
            w.periodMs = readings ? elapsedMs / static_cast<double>(readings) : 0;
            w.wakesPerReading =
                readings ? static_cast<double>(wakesRun) / static_cast<double>(readings) : 0;
            w.noReply = c.noReply() - noReply0;
            w.bad = c.badReplies() - bad0;
            window.push_back(w);
        }
        ov->close();
        WaitFor([&] { return OverviewOf(live.w()) == nullptr; }, 5000);
        live.click("cmdClosePort");
    }

    std::vector<double> periods, wakes;
    std::uint64_t noReply = 0, bad = 0;
    for (const WindowRun& w : window) {
        periods.push_back(w.periodMs);
        wakes.push_back(w.wakesPerReading);
        noReply += w.noReply;
        bad += w.bad;
    }
    const Spread p = Of(periods);
    const Spread wk = Of(wakes);
    std::printf(
        "  window, \"尽快\": period %.2f ms (%.2f .. %.2f over %d runs of %d s), overhead %.2f ms "
        "per reading, ratio %.3f (goal <= 1.1); no reply %llu, bad %llu\n",
        p.median, p.min, p.max, runs, seconds, p.median - limit, p.median / limit,
        static_cast<unsigned long long>(noReply), static_cast<unsigned long long>(bad));
    std::printf("          engine timer wakes per reading %.1f (%.1f .. %.1f)\n", wk.median, wk.min,
                wk.max);
    std::sort(lateMs.begin(), lateMs.end());
    std::printf(
        "          10 ms timer lateness over %zu firings: median %.2f ms, p99 %.2f ms, worst "
        "%.2f ms (goal p99 < 20)\n",
        lateMs.size(), Percentile(lateMs, 0.5), Percentile(lateMs, 0.99),
        lateMs.empty() ? 0.0 : lateMs.back());

    std::vector<double> blocking;
    const int readings = std::max(10, static_cast<int>(seconds * 1000 / limit));
    for (int r = 0; r < runs; ++r) blocking.push_back(BlockingPeriodMs(sim.path(), baud, readings));
    const Spread b = Of(blocking);
    std::printf(
        "  blocking engine (the simulator's own pace): period %.2f ms (%.2f .. %.2f), overhead "
        "%.2f ms, ratio %.3f; the window's period is %.3f x that\n",
        b.median, b.min, b.max, b.median - limit, b.median / limit,
        b.median > 0 ? p.median / b.median : 0.0);
}

}  // namespace
}  // namespace kv52::test

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    kv52::test::Run(5, 9600, seconds, runs);
    kv52::test::Run(11, 115200, seconds, runs);
    return 0;
}
