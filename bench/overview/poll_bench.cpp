// Live polling "as fast as the line allows" in the real windows against kv52-sim on a pty at
// 9600 and 115200 bit/s: the period of one reading of the 32 temperatures next to the wire
// limit (request + reply + 3.5 characters), and, meanwhile, how late a 10 ms timer of the
// window's event loop fires (median, 99th percentile, worst).
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "app/frm_overview.h"
#include "e2e_window_rig.h"
#include "overview/poll_scheduler.h"
#include "platform/steady_clock.h"
#include "rtu/rtu.h"
#include "rtu/transaction.h"

namespace kv52::test {
namespace {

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
    o.baud = baud;
    rtu::Transactor t(lib, ticks, sleeper, kWindowComPort, o);
    QElapsedTimer clock;
    clock.start();
    int ok = 0;
    for (int i = 0; i < readings; ++i)
        if (t.transact(rtu::ReadHoldingRequest(1, 0x28, 32)).outcome == rtu::Outcome::Ok) ++ok;
    lib.sio_close(kWindowComPort);
    return ok ? static_cast<double>(clock.nsecsElapsed()) / 1e6 / ok : 0;
}

void Run(int rateIndex, long baud, int seconds) {
    QTemporaryDir dir;
    SimProcess sim({"--baud", std::to_string(baud), "--seed", "1"});
    if (sim.path().empty()) {
        std::printf("kv52-sim did not start\n");
        return;
    }
    LiveWindow live(sim.path());
    if (!live.open(rateIndex)) {
        std::printf("port did not open at %ld\n", baud);
        return;
    }
    frmOverview* ov = ShowOverview(live.w());
    ov->findChild<QCheckBox*>(QStringLiteral("chkFast"))->setChecked(true);
    ov->findChild<QPushButton*>(QStringLiteral("cmdStartPoll"))->click();
    WaitFor([&] { return ov->trend().size() >= 5; }, 10000);

    // The 10 ms timer: each firing's lateness against the time it was due.
    std::vector<double> lateMs;
    QElapsedTimer clock;
    clock.start();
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
    const qint64 startNs = clock.nsecsElapsed();
    last = startNs;
    probe.start();
    WaitFor([&] { return clock.nsecsElapsed() - startNs > qint64(seconds) * 1'000'000'000; },
            seconds * 1000 + 5000);
    probe.stop();
    const std::size_t readings = ov->trend().size() - first;
    const double elapsedMs = static_cast<double>(clock.nsecsElapsed() - startNs) / 1e6;
    ov->findChild<QPushButton*>(QStringLiteral("cmdStopPoll"))->click();

    const LineSettings line{baud, Parity::None, 1};
    const double wire = overview::WireLimitMs(line, 8, 69);
    const double period = readings ? elapsedMs / static_cast<double>(readings) : 0;
    std::sort(lateMs.begin(), lateMs.end());
    auto pct = [&](double p) {
        return lateMs.empty() ? 0.0
                              : lateMs[std::min(lateMs.size() - 1,
                                                static_cast<std::size_t>(p * lateMs.size()))];
    };
    const auto& c = ov->session().counters();
    std::printf(
        "%6ld bit/s: %zu readings in %.1f s, period %.2f ms, wire limit %.2f ms, ratio %.2f "
        "(goal <= 1.2); no reply %llu, bad %llu\n",
        baud, readings, elapsedMs / 1000, period, wire, period / wire,
        static_cast<unsigned long long>(c.noReply()),
        static_cast<unsigned long long>(c.badReplies()));
    std::printf(
        "              10 ms timer lateness over %zu firings: median %.2f ms, p99 %.2f ms, "
        "worst %.2f ms (goal p99 < 20)\n",
        lateMs.size(), pct(0.5), pct(0.99), lateMs.empty() ? 0.0 : lateMs.back());
    ov->close();
    WaitFor([&] { return OverviewOf(live.w()) == nullptr; }, 5000);
    live.click("cmdClosePort");
    const double blocking = BlockingPeriodMs(sim.path(), baud, baud == 9600 ? 40 : 300);
    std::printf(
        "              the simulator's own pace (blocking engine, tight loop): %.2f ms, so the "
        "window's period is %.2f x that\n",
        blocking, blocking > 0 ? period / blocking : 0.0);
}

}  // namespace
}  // namespace kv52::test

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    kv52::test::Run(5, 9600, seconds);
    kv52::test::Run(11, 115200, seconds);
    return 0;
}
