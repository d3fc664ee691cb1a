// The program kv52 itself, offscreen, with kv52-sim as its only port: it must come up through
// the splash and the main window's load (which probes the port) and keep running until it is
// stopped by its process id.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "e2e_window_rig.h"

namespace kv52::test {
namespace {

TEST(WindowProgram, StartsThroughTheSplashAndKeepsRunning) {
    QTemporaryDir dir;
    SimProcess sim(dir.path());
    ASSERT_FALSE(sim.path().empty());

    const std::string ports = "KV52_PORTS=3=" + sim.path();
    const std::string config = "XDG_CONFIG_HOME=" + dir.path().toStdString();
    std::vector<std::string> env{ports, config, "QT_QPA_PLATFORM=offscreen"};
    for (char** e = environ; *e; ++e) {
        const std::string v(*e);
        if (v.rfind("KV52_PORTS=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
            v.rfind("QT_QPA_PLATFORM=", 0) != 0)
            env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = KV52_APP_PATH;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, KV52_APP_PATH, nullptr, nullptr, argv, envp.data()), 0);

    // Past the splash's hand-over (1.5 s) and close (2.0 s), with room for a slow machine; an
    // early exit or crash ends the wait at once.
    int status = 0;
    bool exited = false;
    QElapsedTimer clock;
    clock.start();
    WaitFor(
        [&] {
            return (exited = ::waitpid(pid, &status, WNOHANG) == pid) || clock.elapsed() > 4000;
        },
        10000);
    EXPECT_FALSE(exited) << "kv52 ended by itself, status " << status;
    if (!exited) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
}

}  // namespace
}  // namespace kv52::test
