// The bus's work as step machines: a scan, a commissioning or an apply is a coroutine that
// asks for one exchange (or one pause) at a time and goes on with the verdict it is fed. A
// driver answers the questions: BlockingDriver in place (kv52ctl), LoopDriver from an event
// loop through the asynchronous engine and a timer (a window), one transaction at a time.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "codec/codec.h"
#include "platform/seams.h"
#include "platform/steady_clock.h"
#include "rtu/transaction.h"
#include "serial/sio.h"

namespace kv52::bus {

using rtu::EngineOptions;
using rtu::Outcome;
using rtu::Reply;
using rtu::TraceFn;
using rtu::TraceKind;

// A step machine that ends with a T. It starts when awaited (or run by a driver); awaiting it
// from another one goes on there when it ends. Destroying it destroys every step it awaits.
template <class T>
class [[nodiscard]] Task {
  public:
    struct promise_type {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> continuation;

        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                const std::coroutine_handle<> next = h.promise().continuation;
                return next ? next : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        template <class U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() { error = std::current_exception(); }
    };

    Task(Task&& o) noexcept : m_h(std::exchange(o.m_h, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (m_h) m_h.destroy();
            m_h = std::exchange(o.m_h, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (m_h) m_h.destroy();
    }

    // Awaited from another step machine.
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        m_h.promise().continuation = awaiting;
        return m_h;
    }
    T await_resume() { return take(); }

    // For drivers: runs until the first question (or the end).
    void start() { m_h.resume(); }
    bool done() const { return !m_h || m_h.done(); }
    T take() {
        if (m_h.promise().error) std::rethrow_exception(m_h.promise().error);
        return std::move(*m_h.promise().value);
    }

  private:
    explicit Task(std::coroutine_handle<promise_type> h) : m_h(h) {}
    std::coroutine_handle<promise_type> m_h;
};

// One question of a step machine to its driver.
struct Ask {
    enum class Kind { Transact, Pause } kind = Kind::Transact;
    Bytes payload;  // Transact: without CRC
    EngineOptions options;
    std::uint32_t pauseMs = 0;  // Pause: nothing is sent, the line is left alone that long
};

// Where step machines put their one question and drivers put the answer. A step machine's
// exchanges are traced through trace() (the driver installs it on its engine).
class Steps {
  public:
    struct Awaiter {
        Steps& steps;
        Ask ask;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            steps.m_ask = std::move(ask);
            steps.m_waiting = h;
        }
        Reply await_resume() { return std::move(steps.m_answer); }
    };

    // One transaction (payload without CRC) with these options; the engine's verdict.
    Awaiter transact(Bytes payload, const EngineOptions& options) {
        Ask a;
        a.payload = std::move(payload);
        a.options = options;
        return Awaiter{*this, std::move(a)};
    }
    // The line left alone for `ms`; the answer is an empty reply.
    Awaiter pause(std::uint32_t ms) {
        Ask a;
        a.kind = Ask::Kind::Pause;
        a.pauseMs = ms;
        return Awaiter{*this, std::move(a)};
    }

    void setTrace(TraceFn fn) { m_trace = std::move(fn); }
    // What every exchange of the step machines is traced to.
    TraceFn trace() {
        return [this](TraceKind k, const Bytes& b) {
            if (m_trace) m_trace(k, b);
        };
    }

    // Driver's side.
    bool asking() const { return static_cast<bool>(m_waiting); }
    const Ask& ask() const { return m_ask; }
    // Feeds the verdict and runs the step machine to its next question (or its end).
    void answer(Reply r) {
        m_answer = std::move(r);
        std::exchange(m_waiting, {}).resume();
    }
    // The step machine waiting is going away (its owner destroys it).
    void forget() { m_waiting = {}; }

  private:
    Ask m_ask;
    Reply m_answer;
    std::coroutine_handle<> m_waiting;
    TraceFn m_trace;
};

// Answers every question in place: transactions through the blocking engine, pauses through
// the sleeper. For kv52ctl.
class BlockingDriver {
  public:
    BlockingDriver(ISerialLib& lib, ITickCounter& ticks, ISleeper& sleeper, int port)
        : m_sleeper(sleeper), m_engine(lib, ticks, sleeper, port, EngineOptions{}) {}

    template <class T>
    T run(Steps& steps, Task<T> task) {
        task.start();
        while (!task.done()) {
            if (!steps.asking()) std::terminate();  // a step machine waits on nothing
            answerOne(steps);
        }
        return task.take();
    }

  private:
    void answerOne(Steps& steps);

    ISleeper& m_sleeper;
    rtu::Transactor m_engine;  // one for the run: it knows what the line carried last
};

// Answers every question from the event loop: transactions through the asynchronous engine
// on `timer`, pauses on the same timer; never blocks. One step machine at a time.
class LoopDriver {
  public:
    LoopDriver(ISerialLib& lib, ITickCounter& ticks, ITimer& timer, int port, Steps& steps);
    ~LoopDriver();
    LoopDriver(const LoopDriver&) = delete;
    LoopDriver& operator=(const LoopDriver&) = delete;

    // Starts `task`; `done` gets its result from a later tick of the loop (or at once when it
    // needs no exchange). False, with nothing started, while another one runs.
    template <class T>
    bool start(Task<T> task, std::function<void(T)> done) {
        if (running()) return false;
        auto held = std::make_shared<Task<T>>(std::move(task));
        m_task = held;
        m_isDone = [held] { return held->done(); };
        m_finish = [held, done = std::move(done)] {
            if (done) done(held->take());
        };
        held->start();
        next();
        return true;
    }
    bool running() const { return m_task != nullptr; }
    // Ends the running step machine without a result: the transaction in flight is dropped,
    // nothing more is sent.
    void cancel();

  private:
    void next();
    void tick();
    void clear();

    Steps& m_steps;
    ITimer& m_timer;
    rtu::AsyncTransactor m_engine;
    std::shared_ptr<void> m_task;
    std::function<bool()> m_isDone;
    std::function<void()> m_finish;
    bool m_pausing = false;
    TimerSubscription m_sub;
};

}  // namespace kv52::bus
