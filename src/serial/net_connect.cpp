// The part of a connect both systems share: the look-up and connect run on a worker thread so
// the caller waits at most its time-out (with whileWaiting called meanwhile); a look-up that
// hangs is left to finish on its own and its socket closed.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serial/net_socket.h"
#include "serial/sio.h"

namespace kv52::net {

namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    Connected result;
};

void Work(const std::shared_ptr<Attempt>& a, const std::string& host, std::uint16_t port,
          Clock::time_point deadline) {
    Connected c = ConnectNow(host, port, deadline);
    std::lock_guard lock(a->mutex);
    if (a->abandoned) {
        CloseSocket(c.socket);
        return;
    }
    a->result = std::move(c);
    a->finished = true;
    a->done.notify_all();
}

}  // namespace

Connected Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                  const std::function<void()>& whileWaiting) {
    auto attempt = std::make_shared<Attempt>();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::thread(Work, attempt, host, port, deadline).detach();
    std::unique_lock lock(attempt->mutex);
    const auto giveUp = deadline + std::chrono::milliseconds(50);
    if (whileWaiting) {
        while (!attempt->finished && Clock::now() < giveUp) {
            attempt->done.wait_for(lock, std::chrono::milliseconds(10),
                                   [&] { return attempt->finished; });
            if (attempt->finished) break;
            lock.unlock();
            whileWaiting();
            lock.lock();
        }
    }
    if (!attempt->done.wait_until(lock, giveUp, [&] { return attempt->finished; })) {
        attempt->abandoned = true;
        Connected c;
        c.result = SIO_OPENFAIL;
        c.detail = "no connection within " + std::to_string(timeoutMs / 1000.0).substr(0, 3) +
                   " s (name look-up or connect)";
        return c;
    }
    return attempt->result;
}

}  // namespace kv52::net
