// The POSIX backend over pseudo-terminal pairs made by the test, in real time.
#include "serial/sio_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "real_time.h"
#include "serial/comm.h"

namespace kv52 {
namespace {

using test::SteadyClock;

// The test holds the master side; the library opens the slave path like a serial device.
class PtyPair {
public:
    // A failed step leaves m_slave empty, which makes ok() false. The constructor cannot report it
    // otherwise, so tests must ask ok() first.
    PtyPair() {
        // O_NOCTTY keeps the pair from becoming the test's controlling terminal, and O_NONBLOCK
        // keeps reads and writes on the master from hanging the test.
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) return;
        char name[128] = {};
        if (ptsname_r(m_master, name, sizeof name) == 0) m_slave = name;
    }
    ~PtyPair() { closeMaster(); }
    // A copy would close the same descriptor a second time.
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && !m_slave.empty(); }
    int master() const { return m_master; }
    const std::string& slave() const { return m_slave; }
    // May be called early to simulate a lost device; the -1 keeps the destructor from closing the
    // number again after it may have been reused.
    void closeMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    // A fatal assertion needs a function that returns void. It ends just this helper, so the
    // calling test runs on after a short write.
    void send(const Bytes& b) const { ASSERT_EQ(::write(m_master, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Whatever the slave side wrote, collected until `count` bytes or `maxMs` passed.
    Bytes receive(std::size_t count, int maxMs = 5000) const {
        Bytes got;
        const auto end = SteadyClock::now() + std::chrono::milliseconds(maxMs);
        // Polling in slices of 20 ms lets the deadline be checked again. The result can be shorter
        // than count after a time-out, or longer when more bytes were waiting, so callers compare
        // the whole content.
        while (got.size() < count && SteadyClock::now() < end) {
            pollfd pfd{m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            std::uint8_t buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    // The slave's line settings (termios requests on the master reach the slave).
    termios settings() const {
        // Zeroed first, so a failed tcgetattr gives empty settings instead of random ones.
        termios t{};
        tcgetattr(m_master, &t);
        return t;
    }

private:
    int m_master = -1;
    std::string m_slave;
};

class PosixLibTest : public ::testing::Test {
protected:
    // Declared before lib and so destroyed after it: the library goes while the pair still exists.
    PtyPair pty;
    std::unique_ptr<PosixSerialLib> lib;

    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "cannot make a pseudo-terminal pair";
        lib = std::make_unique<PosixSerialLib>(PortTable({{1, pty.slave()}}));
    }
    // sio_read until `count` bytes came or maxMs passed; bytes cross a pty asynchronously.
    Bytes readUntil(std::size_t count, int maxMs = 5000) {
        // No timers are needed here; RunUntil serves as a loop that tries one read per millisecond
        // until the condition holds. A read error is not told apart from silence and shows up as
        // missing bytes.
        Bytes got;
        test::RunUntil(
            {},
            [&] {
                std::uint8_t buf[1024];
                const int n = lib->sio_read(1, buf, sizeof buf);
                if (n > 0) got.insert(got.end(), buf, buf + n);
                return got.size() >= count;
            },
            maxMs);
        return got;
    }
};

struct LineCase {
    const char* name;
    int baudCode;
    int mode;
    int flow;
    // The rate in bits per second that sio_getbaud must report, as opposed to the code passed in.
    long rate;
    tcflag_t parity;  // PARENB / PARODD bits asked for
    bool twoStopBits;
    bool hardwareFlow;
    tcflag_t softwareFlow;  // IXON / IXOFF bits expected
};

class LineSettingsTest : public PosixLibTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsTest, ReachTheDevice) {
    const auto& c = GetParam();
    ASSERT_EQ(lib->sio_open(1), SIO_OK);
    ASSERT_EQ(lib->sio_ioctl(1, c.baudCode, c.mode), SIO_OK);
    // Flow control is set after rate and frame, so the checks below also prove that this call
    // leaves those two alone.
    ASSERT_EQ(lib->sio_flowctrl(1, c.flow), SIO_OK);
    EXPECT_EQ(lib->sio_getbaud(1), c.rate);
    const termios t = pty.settings();
    // A pty keeps PARODD but clears PARENB and forces CS8 whatever it is given, so only the
    // odd/even choice can be seen here.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Even parity and no parity both expect 0 here; just the odd row expects the PARODD bit.
    EXPECT_EQ(t.c_cflag & PARODD, c.parity & PARODD);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.hardwareFlow);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.softwareFlow);
    // CLOCAL makes the line ignore carrier detect, and without CREAD nothing would be received.
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG)) << "a raw line";
    EXPECT_FALSE(t.c_oflag & OPOST);
    // With these on, input would be altered: ICRNL turns 0x0D into 0x0A, and ISTRIP clears the top
    // bit, so 0xFA would arrive as 0x7A.
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | ISTRIP));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineSettingsTest,
    ::testing::Values(
        LineCase{"Default9600", BAUD_9600, P_NONE | BIT_8 | STOP_1, 0, 9600, 0, false, false, 0},
        LineCase{"EvenTwoStops", BAUD_19200, P_EVEN | BIT_8 | STOP_2, 0, 19200, PARENB, true, false, 0},
        LineCase{"OddOneStop", BAUD_115200, P_ODD | BIT_8 | STOP_1, 0, 115200, PARENB | PARODD, false, false, 0},
        LineCase{"RateWithoutTermiosConstant", BAUD_7200, 3, 0, 7200, 0, false, false, 0},
        LineCase{"Slowest", BAUD_50, 3, 0, 50, 0, false, false, 0},
        LineCase{"Fastest", BAUD_921600, 3, 0, 921600, 0, false, false, 0},
        LineCase{"HardwareFlow", BAUD_9600, 3, F_HW, 9600, 0, false, true, 0},
        LineCase{"SoftwareFlow", BAUD_9600, 3, F_SW, 9600, 0, false, false, IXON | IXOFF},
        LineCase{"BothFlows", BAUD_9600, 3, F_HW | F_SW, 9600, 0, false, true, IXON | IXOFF}),
    [](const auto& info) { return std::string(info.param.name); });

// A pseudo-terminal has no modem lines to switch, yet the calls must succeed so that a link can
// run over one. Levels other than 0 and 1 are still refused.
TEST_F(PosixLibTest, ModemLinesOnAPtyAreNoFailure) {
    ASSERT_EQ(lib->sio_open(1), SIO_OK);
    for (int level : {1, 0}) {
        EXPECT_EQ(lib->sio_DTR(1, level), SIO_OK);
        EXPECT_EQ(lib->sio_RTS(1, level), SIO_OK);
    }
    EXPECT_EQ(lib->sio_DTR(1, 2), SIO_BADPARM);
    EXPECT_EQ(lib->sio_RTS(1, -1), SIO_BADPARM);
}

TEST_F(PosixLibTest, WritesReachTheOtherSideAndReadsNeverWait) {
    ASSERT_EQ(lib->sio_open(1), SIO_OK);
    ASSERT_EQ(lib->sio_ioctl(1, BAUD_9600, 3), SIO_OK);
    std::uint8_t buf[1024];
    const auto before = SteadyClock::now();
    EXPECT_EQ(lib->sio_read(1, buf, sizeof buf), 0) << "nothing waits: 0 at once";
    // The bound is wide so that a busy machine passes, while a read that waits for data would
    // still exceed it.
    EXPECT_LT(SteadyClock::now() - before, std::chrono::seconds(2));

    // Every byte value goes through untouched (no CR/LF, XON/XOFF or signal handling).
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(lib->sio_write(1, all.data(), static_cast<int>(all.size())), 256);
    EXPECT_EQ(pty.receive(256), all);

    pty.send(all);
    EXPECT_EQ(readUntil(256), all);
    // With a count of 0 a null buffer is accepted; with a positive count it is refused, as a later
    // test shows for reads.
    EXPECT_EQ(lib->sio_write(1, nullptr, 0), 0);
    EXPECT_EQ(lib->sio_read(1, buf, 0), 0);
}

TEST_F(PosixLibTest, WriteStopsAtItsTimeoutWhenTheLineDoesNotTakeMore) {
    ASSERT_EQ(lib->sio_open(1), SIO_OK);
    // Starts at a value that is not expected, so a call that reports success without filling it in
    // is noticed.
    std::int32_t t = -1;
    EXPECT_EQ(lib->sio_GetWriteTimeouts(1, t), SIO_OK);
    EXPECT_EQ(t, 100) << "standing time-out of a freshly opened port";
    ASSERT_EQ(lib->sio_SetWriteTimeouts(1, 150), SIO_OK);
    EXPECT_EQ(lib->sio_GetWriteTimeouts(1, t), SIO_OK);
    EXPECT_EQ(t, 150);

    // Nobody reads the master side, so the pty's buffer fills up.
    const Bytes big(4 << 20, 0x55);
    const int n = lib->sio_write(1, big.data(), static_cast<int>(big.size()));
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(big.size())) << "a write cut short by the time-out gives its count";
    // The buffer is still full from the write above. With no time to wait not one of the 16 bytes
    // goes out, and that gives an error code where a partial write gives its count.
    ASSERT_EQ(lib->sio_SetWriteTimeouts(1, 0), SIO_OK);
    EXPECT_EQ(lib->sio_write(1, big.data(), 16), SIO_WRITETIMEOUT) << "nothing fitted";
    EXPECT_EQ(lib->lastErrno(1), ETIMEDOUT);
    EXPECT_EQ(lib->sio_SetWriteTimeouts(1, -5), SIO_BADPARM);
}

TEST_F(PosixLibTest, ASecondOpenIsRefusedUntilTheFirstCloses) {
    // Plays the other program, but in the same process, so the hold on a device has to work
    // between two descriptors of one process. Locks owned by the process as a whole would not
    // refuse the second open.
    PosixSerialLib other(lib->table());
    ASSERT_EQ(lib->sio_open(1), SIO_OK);
    EXPECT_EQ(lib->sio_open(1), SIO_BUSY) << "already open here";
    EXPECT_EQ(other.sio_open(1), SIO_BUSY) << "held by someone else";
    EXPECT_EQ(lib->sio_close(1), SIO_OK);
    EXPECT_EQ(other.sio_open(1), SIO_OK);
    // The roles are now swapped: closing released the device, and the other library holds it.
    EXPECT_EQ(lib->sio_open(1), SIO_BUSY);
    EXPECT_EQ(other.sio_close(1), SIO_OK);
    EXPECT_EQ(lib->sio_open(1), SIO_OK);
}

TEST(PosixLibOpen, SaysWhyAPortDoesNotOpen) {
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("kv52-open-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "plain") << "not a tty";
    std::ofstream(dir / "locked") << "";
    fs::permissions(dir / "locked", fs::perms::none);
    PosixSerialLib lib(PortTable({{1, (dir / "missing").string()},
                                  {2, (dir / "plain").string()},
                                  {3, (dir / "locked").string()},
                                  {4, dir.string()}}));
    EXPECT_EQ(lib.sio_open(1), SIO_NODEVICE);
    EXPECT_EQ(lib.lastErrno(1), ENOENT);
    EXPECT_EQ(lib.sio_open(2), SIO_OPENFAIL) << "a file that is not a serial line";
    EXPECT_EQ(lib.lastErrno(2), ENOTTY);
    // Root may open a file whatever its permission bits say, so the row would fail there.
    if (geteuid() != 0) {
        EXPECT_EQ(lib.sio_open(3), SIO_NOPERM) << "not root: permissions hold";
    }
    // The exact code is left open; it just must not count as success.
    EXPECT_NE(lib.sio_open(4), SIO_OK) << "a directory";
    EXPECT_EQ(lib.sio_open(5), SIO_BADPORT) << "no entry for the number";
    fs::remove_all(dir);
}

TEST(PosixLibOpen, CallsOnAPortThatIsNotOpenOrWithUnknownCodes) {
    PosixSerialLib lib{PortTable{}};
    std::uint8_t buf[4] = {};
    // A marker value: the refused sio_GetWriteTimeouts below must leave it as it is.
    std::int32_t t = 7;
    EXPECT_EQ(lib.sio_ioctl(1, BAUD_9600, 3), SIO_BADPORT);
    EXPECT_EQ(lib.sio_flowctrl(1, 0), SIO_BADPORT);
    EXPECT_EQ(lib.sio_DTR(1, 1), SIO_BADPORT);
    EXPECT_EQ(lib.sio_RTS(1, 1), SIO_BADPORT);
    EXPECT_EQ(lib.sio_getbaud(1), SIO_BADPORT);
    EXPECT_EQ(lib.sio_read(1, buf, 4), SIO_BADPORT);
    EXPECT_EQ(lib.sio_write(1, buf, 4), SIO_BADPORT);
    EXPECT_EQ(lib.sio_GetWriteTimeouts(1, t), SIO_BADPORT);
    EXPECT_EQ(t, 7);
    EXPECT_EQ(lib.sio_SetWriteTimeouts(1, 100), SIO_BADPORT);
    EXPECT_EQ(lib.sio_close(1), SIO_BADPORT);
}

TEST_F(PosixLibTest, UnknownCodesAreRefusedAndChangeNothing) {
    ASSERT_EQ(lib->sio_open(1), SIO_OK);
    // Settings that differ from the usual 9600 with one stop bit, so a refused call that reset the
    // line or applied half of its change would show in the last two checks.
    ASSERT_EQ(lib->sio_ioctl(1, BAUD_19200, P_ODD | BIT_8 | STOP_2), SIO_OK);
    std::uint8_t buf[4] = {};
    const struct {
        int baud;
        int mode;
    } badLine[] = {{20, 3}, {-1, 3}, {BAUD_9600, 64}, {BAUD_9600, 16 | 3}, {BAUD_9600, 32 | 3}};
    for (const auto& b : badLine) EXPECT_EQ(lib->sio_ioctl(1, b.baud, b.mode), SIO_BADPARM);
    EXPECT_EQ(lib->sio_flowctrl(1, 16), SIO_BADPARM);
    EXPECT_EQ(lib->sio_read(1, buf, -1), SIO_BADPARM);
    EXPECT_EQ(lib->sio_read(1, nullptr, 4), SIO_BADPARM);
    EXPECT_EQ(lib->sio_write(1, buf, -1), SIO_BADPARM);
    EXPECT_EQ(lib->sio_getbaud(1), 19200);
    EXPECT_EQ(pty.settings().c_cflag & (PARODD | CSTOPB), static_cast<tcflag_t>(PARODD | CSTOPB));
}

TEST_F(PosixLibTest, AVanishedDeviceAnswersErrorsWithoutTouchingTheSystem) {
    ASSERT_EQ(lib->sio_open(1), SIO_OK);
    pty.closeMaster();  // as when a USB adapter is pulled out
    std::uint8_t buf[16] = {};
    EXPECT_EQ(lib->sio_read(1, buf, sizeof buf), SIO_IOERROR);
    EXPECT_EQ(lib->lastErrno(1), EIO);
    // Asked twice because the first error must not wear off: the port keeps answering SIO_IOERROR
    // until it is closed.
    EXPECT_EQ(lib->sio_read(1, buf, sizeof buf), SIO_IOERROR);
    EXPECT_EQ(lib->sio_write(1, buf, 4), SIO_IOERROR);
    EXPECT_EQ(lib->sio_ioctl(1, BAUD_9600, 3), SIO_IOERROR);
    EXPECT_EQ(lib->sio_getbaud(1), SIO_IOERROR);
    EXPECT_EQ(lib->sio_DTR(1, 1), SIO_IOERROR);
    // Closing succeeds even now, so the number is released and a later open starts afresh.
    EXPECT_EQ(lib->sio_close(1), SIO_OK);
    EXPECT_EQ(lib->sio_open(1), SIO_NODEVICE) << "the device node is gone";
}

TEST(PosixLink, ListsThePortsThatOpen) {
    PtyPair a, b, held;
    ASSERT_TRUE(a.ok() && b.ok() && held.ok());
    // Ports 1 and 3 can be opened, 2 has no device behind it, and 4 is held by the other library,
    // so the list must come out as 1 and 3.
    const PortTable table({{1, a.slave()}, {2, "/nonexistent/kv52"}, {3, b.slave()}, {4, held.slave()}});
    PosixSerialLib holder(table);
    ASSERT_EQ(holder.sio_open(4), SIO_OK);
    PosixSerialLib lib(table);
    test::RealTicks ticks;
    cComm link(lib, ticks);
    std::vector<std::int32_t> list;
    EXPECT_EQ(link.GetComPortList(list), 2);
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[1], 3);
    // The list is longer than the returned count, with 0 after the last port found, so callers
    // must go by the count and not by its size.
    EXPECT_EQ(list[2], 0);
    EXPECT_EQ(lib.sio_open(1), SIO_OK) << "every port tried was closed again";
}

// The silence rule itself (more than 100 ms, one event per reply) is checked in virtual time
// with the recording library; here a real pty carries a reply in two pieces to the link.
TEST(PosixLink, CollectsAReplyInPiecesFromARealPty) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialLib lib(PortTable({{3, pty.slave()}}));
    test::RealTicks ticks;
    test::RealTimer timer;
    cComm link(lib, ticks);
    // The link works from this timer's ticks, and the timer fires just when polled, so nothing is
    // collected outside the RunUntil calls below.
    link.InitObject(timer);
    std::vector<SteadyClock::time_point> events;
    Bytes reply;
    // Each event overwrites reply, so the number of events is kept as well: a reply split over two
    // events would otherwise show just its last piece.
    link.OnComm.subscribe([&] {
        events.push_back(SteadyClock::now());
        reply = link.GetData();
    });
    ASSERT_EQ(link.OpenComm(3, 19200, 0, 2), 0);
    EXPECT_EQ(lib.sio_getbaud(3), 19200);

    const Bytes request = codec::FrameCommandText("01 03 00 2a 00 01");
    link.SendData(request);
    // Comparing the received bytes with the request proves that SendData adds nothing to the
    // frame, and it clears them from the master before the reply is sent.
    EXPECT_EQ(pty.receive(request.size()), request);

    // The reply comes in two pieces 30 ms apart, as a slow module would send it.
    const Bytes part1 = {0x01, 0x03, 0x02};
    const Bytes part2 = {0x00, 0xFA, 0x38, 0x07};
    pty.send(part1);
    // The condition is never true, so this runs the timer for the full 30 ms and lets the link
    // pick up the first piece alone. The gap stays well below the 100 ms of silence that end a
    // reply.
    test::RunUntil({&timer}, [] { return false; }, 30);
    pty.send(part2);

    // The wait ends as soon as the event comes; the 10 seconds are there for a slow machine.
    ASSERT_TRUE(test::RunUntil({&timer}, [&] { return !events.empty(); }, 10000));
    // One event for both pieces: the pause between them must not have been taken for the end of
    // the reply.
    ASSERT_EQ(events.size(), 1u);
    Bytes whole = part1;
    whole.insert(whole.end(), part2.begin(), part2.end());
    EXPECT_EQ(reply, whole);
    // The handler refers to events and reply, which are destroyed before link, so it must not run
    // after this point.
    link.CloseComm();
}

}  // namespace
}  // namespace kv52
