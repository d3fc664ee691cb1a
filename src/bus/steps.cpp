/*
 * Each answer() resumes the coroutine and returns once it has asked again or ended. The blocking
 * driver sleeps or transacts in place; the loop driver waits for an engine callback or a timer
 * tick. Both of these feed the answer and call next(), which asks on or hands over the result.
 */
#include "bus/steps.h"

#include <algorithm>

namespace kv52::bus {

void BlockingDriver::answerOne(Steps& steps) {
    const Ask& a = steps.ask();
    if (a.kind == Ask::Kind::Pause) {
        m_sleeper.sleepMs(a.pauseMs);
        steps.answer(Reply{});
        return;
    }
    m_engine.setOptions(a.options);
    m_engine.setTrace(steps.trace());
    steps.answer(m_engine.transact(a.payload));
}

LoopDriver::LoopDriver(ISerialLib& lib, ITickCounter& ticks, ITimer& timer, int port, Steps& steps)
    : m_steps(steps),
      m_timer(timer),
      m_engine(lib, ticks, timer, port, EngineOptions{}),
      m_sub(timer, [this] { tick(); }) {
    m_engine.setTrace(m_steps.trace());
}

LoopDriver::~LoopDriver() {
    cancel();
}

void LoopDriver::clear() {
    // Both closures share ownership of the task, so the coroutine goes only when they are released
    // too.
    m_finish = nullptr;
    m_isDone = nullptr;
    m_task.reset();
}

void LoopDriver::cancel() {
    m_engine.cancel();
    if (m_pausing) m_timer.setEnabled(false);
    m_pausing = false;
    m_steps.forget();
    clear();
}

// Runs after every answer: the next question goes out, or the result is handed over.
void LoopDriver::next() {
    if (!m_task) return;
    if (m_isDone()) {
        // Moved out first, so that clear() leaves running() false and the callback can start
        // another task.
        std::function<void()> finish = std::move(m_finish);
        const std::shared_ptr<void> keep = m_task;  // the result lives in the step machine
        clear();
        if (finish) finish();
        return;
    }
    if (!m_steps.asking()) return;
    const Ask& a = m_steps.ask();
    if (a.kind == Ask::Kind::Pause) {
        m_pausing = true;
        // A pause of 0 ms becomes 1, so its answer still comes from a tick.
        m_timer.setInterval(static_cast<int>(std::max<std::uint32_t>(1, a.pauseMs)));
        m_timer.setEnabled(true);
        return;
    }
    m_engine.setOptions(a.options);
    const bool started = m_engine.start(a.payload, [this](const Reply& r) {
        m_steps.answer(r);
        next();
    });
    if (!started) {
        Reply r;
        r.outcome = Outcome::PortError;
        r.detail = "the engine refused the request";
        m_steps.answer(r);
        next();
    }
}

void LoopDriver::tick() {
    // The engine's own ticks come through its subscription; this one ends pauses.
    if (!m_pausing) return;
    // Cleared before the answer, since next() may begin another pause and set it again.
    m_pausing = false;
    m_timer.setEnabled(false);
    m_steps.answer(Reply{});
    next();
}

}  // namespace kv52::bus
