// Appends 100,000 send/receive pairs to the real monitor box (offscreen) and prints the time
// per append over the first and the last 5,000 pairs: an append must cost the same however much
// the box already holds.
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <string>

#include "app/frm_main.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int pairs = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
    const int window = pairs / 20;

    kv52::frmMain w;
    w.show();
    QApplication::processEvents();
    const std::string sent = "发送: \r\n01 03 00 28 00 01 04 02\r\n";
    const std::string received = "接收: \r\n01 03 02 00 FD 79 C5\r\n";

    QElapsedTimer clock;
    qint64 firstNs = 0, lastNs = 0;
    for (int i = 0; i < pairs; ++i) {
        clock.start();
        w.monitorAppend(sent);
        w.monitorAppend(received);
        // The window repaints between frames as it would while a user watches.
        if (i % 50 == 0) QApplication::processEvents();
        const qint64 ns = clock.nsecsElapsed();
        if (i < window) firstNs += ns;
        if (i >= pairs - window) lastNs += ns;
    }
    const double first = static_cast<double>(firstNs) / (2.0 * window) / 1000.0;
    const double last = static_cast<double>(lastNs) / (2.0 * window) / 1000.0;
    std::printf(
        "monitor append: %d pairs; first %d pairs %.2f us/append, last %d pairs %.2f us/append, "
        "ratio %.2f\n",
        pairs, window, first, window, last, last / first);
    std::printf("monitor holds %zu characters\n", w.monitorText().size());
    return 0;
}
