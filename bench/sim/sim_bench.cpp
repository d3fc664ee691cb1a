// Prints, for reads of 1 and 32 registers at 9600 and 115200 baud, how long a transaction
// with kv52-sim takes (request written to last reply byte read) next to the wire-time limit:
// (request + reply bytes) x bit times per byte. Goal: within 1.2 x the limit plus the
// turnaround. Usage: kv52-sim-bench [path to kv52-sim] [transactions per row]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "module/register_map.h"
#include "sim/reply_shaper.h"

namespace {

using Clock = std::chrono::steady_clock;

// A failed start leaves `path` empty. `pid` stays -1 if the pipe or the fork failed, but holds a
// real child if only the exec failed, so the caller still has to pass the result to `Stop`.
struct Simulator {
    pid_t pid = -1;
    std::string path;
};

Simulator Start(const char* program, int rate) {
    int out[2];
    if (pipe(out) != 0) return {};
    const std::string baud = std::to_string(rate);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive an interrupted benchmark
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(program, program, "--baud", baud.c_str(), "--seed", "1", static_cast<char*>(nullptr));
        // Reached only if the exec failed. `_exit` skips the stdio flush, so output buffered
        // before the fork is not printed twice.
        _exit(127);
    }
    // The parent must drop its own write end. Otherwise the read loop below would never see end of
    // file, and a child that died before printing a newline would hang the benchmark.
    close(out[1]);
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    return {pid, line};
}

void Stop(const Simulator& s) {
    // `kill` with -1 would signal every process it may reach, and with 0 this process's own group.
    if (s.pid <= 0) return;
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
}

int OpenLine(const std::string& path, int rate) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode keeps the terminal layer from acting on frame bytes: a function code of 0x03 is
    // Ctrl-C to a terminal in its default mode, and 0x0D could arrive as 0x0A.
    cfmakeraw(&t);
    const speed_t speed = rate == 115200 ? B115200 : B9600;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// One transaction in microseconds, or -1 when the reply did not come whole.
double Transaction(int fd, const kv52::Bytes& request, std::size_t replyLength) {
    const auto start = Clock::now();
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    std::size_t got = 0;
    unsigned char buf[512];
    // A reply may arrive in several pieces, so reads add up until the expected length is reached.
    // The 2000 ms limit applies to each wait, not to the whole reply, and the contents are not
    // checked.
    while (got < replyLength) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return -1;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        got += static_cast<std::size_t>(n);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 1 ? argv[1] : KV52_SIM_PATH;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    std::printf("kv52-sim transaction time on a pty, %d transactions per row (median, max)\n", rounds);
    std::printf("%7s %5s %6s %10s %11s %11s %11s %11s %7s\n", "baud", "regs", "bytes",
                "wire ms", "turnaround", "goal ms", "median ms", "max ms", "ratio");
    int over = 0;
    for (const int rate : {9600, 115200}) {
        const Simulator sim = Start(program, rate);
        const int fd = sim.path.empty() ? -1 : OpenLine(sim.path, rate);
        if (fd < 0) {
            std::fprintf(stderr, "cannot start %s at %d baud\n", program, rate);
            // The simulator may be running even though its line could not be opened.
            Stop(sim);
            return 1;
        }
        kv52::sim::LineSettings line;
        line.baudIndex = kv52::regs::BtRateToIndex(rate);
        for (const int regs : {1, 32}) {
            const kv52::Bytes request = kv52::codec::AppendCRC(
                {1, 3, 0, 0x28, 0, static_cast<std::uint8_t>(regs)});
            // Address, function, byte count and two CRC bytes, plus two bytes per register: 7
            // bytes for 1 register, 69 for 32.
            const std::size_t replyLength = 5 + 2 * static_cast<std::size_t>(regs);
            const double wireMs =
                static_cast<double>(kv52::sim::WireTimeUs(line, request.size() + replyLength)) / 1000.0;
            const double turnMs = static_cast<double>(kv52::sim::DefaultTurnaroundUs(line)) / 1000.0;
            // Only the wire time gets the 20% allowance. With 10 ms of wire and 5 ms of turnaround
            // the goal is 17 ms, so a printed ratio of 1.15 is already over it.
            const double goalMs = 1.2 * wireMs + turnMs;
            std::vector<double> times;
            for (int i = 0; i < rounds; ++i) {
                const double us = Transaction(fd, request, replyLength);
                if (us >= 0) times.push_back(us / 1000.0);
            }
            if (times.empty()) {
                std::printf("%7d %5d  no replies\n", rate, regs);
                ++over;
                continue;
            }
            std::sort(times.begin(), times.end());
            // With an even count this is the upper of the two middle values: the 16th smallest of
            // 30.
            const double median = times[times.size() / 2];
            over += median > goalMs;
            std::printf("%7d %5d %6zu %10.2f %11.2f %11.2f %11.2f %11.2f %7.2f%s\n", rate, regs,
                        request.size() + replyLength, wireMs, turnMs, goalMs, median, times.back(),
                        median / (wireMs + turnMs), median > goalMs ? "  over goal" : "");
        }
        close(fd);
        Stop(sim);
    }
    std::printf("ratio: median / (wire time + turnaround); goal: median <= 1.2 x wire + turnaround\n");
    if (over != 0) std::printf("%d row(s) over the goal (a busy machine shows here too)\n", over);
    // Rows over the goal do not change the exit code, since timing depends on the machine's load.
    return 0;
}
