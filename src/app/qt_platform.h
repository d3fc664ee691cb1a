// The platform seams over Qt: timers, the millisecond counter, the event pump and the
// per-user settings store.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <memory>
#include <utility>
#include <vector>

#include "platform/seams.h"
#include "platform/view.h"

namespace kv52 {

// A repeating QTimer with ordered subscribers. The QTimer carries the control's name
// ("timerPCComm", "Timer1") so the window's timers can be found like its other controls.
// Intervals finer than a millisecond (a transaction's waits near the moment an answer can
// come) run on a kernel timer the event loop watches, where the system has one; QTimer keeps
// whole milliseconds only.
class QtTimer final : public ITimer {
  public:
    QtTimer(QObject* parent, const QString& name);
    ~QtTimer() override;
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

    void setInterval(int ms) override;
    int interval() const override { return m_interval; }
    void setEnabled(bool on) override;
    bool enabled() const override;
    int subscribe(Handler handler) override;
    void unsubscribe(int token) override;
    bool finerThanMs() const override { return m_fine != nullptr; }
    void setIntervalUs(std::uint32_t us) override;

    QTimer* qtimer() const { return m_timer; }
    std::size_t subscriberCount() const { return m_handlers->size(); }

  private:
    class FineClock;
    void fire();

    QPointer<QTimer> m_timer;
    std::unique_ptr<FineClock> m_fine;  // null where the system has no such timer
    std::uint32_t m_intervalUs = 0;     // 0: whole milliseconds on the QTimer
    int m_interval = 0;
    int m_nextToken = 0;
    std::shared_ptr<std::vector<std::pair<int, std::shared_ptr<Handler>>>> m_handlers;
};

// A monotonic millisecond counter cut to 32 bits, so it wraps as the module's tools expect.
class QtTickCounter final : public ITickCounter {
  public:
    explicit QtTickCounter(std::uint32_t start = 0) : m_start(start) { m_clock.start(); }
    std::uint32_t GetTickCount() override {
        return static_cast<std::uint32_t>(m_start + static_cast<std::uint64_t>(m_clock.elapsed()));
    }
    FineTick GetFineTick() override {
        const auto us = static_cast<std::uint64_t>(m_clock.nsecsElapsed()) / 1000;
        return {static_cast<std::uint32_t>(m_start + us / 1000),
                static_cast<std::uint32_t>(us % 1000)};
    }

  private:
    QElapsedTimer m_clock;
    std::uint32_t m_start;
};

class QtEventPump final : public IEventPump {
  public:
    void processPendingEvents() override;
};

// Per-user settings in Qt's native format: organisation and application are both the
// application name, so the file is <config>/<name>/<name>.conf on Linux.
class QtSettingsStore final : public ISettingsStore {
  public:
    explicit QtSettingsStore(const QString& applicationName);
    // The executable's file name without its extension.
    static QString DefaultApplicationName();

    std::string value(std::string_view section, std::string_view key,
                      std::string_view defaultValue) const override;
    void setValue(std::string_view section, std::string_view key, std::string_view value) override;
    QString fileName() const { return m_settings->fileName(); }

  private:
    std::unique_ptr<QSettings> m_settings;
};

}  // namespace kv52
