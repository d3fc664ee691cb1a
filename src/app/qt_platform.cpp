#include "app/qt_platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>

#ifdef __linux__
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace kv52 {

namespace {
QString Key(std::string_view section, std::string_view key) {
    return QString::fromUtf8(section.data(), static_cast<qsizetype>(section.size())) + '/' +
           QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}
}  // namespace

#ifdef __linux__
// A repeating kernel timer to the microsecond whose expiries the event loop sees as a readable
// descriptor.
class QtTimer::FineClock {
  public:
    static std::unique_ptr<FineClock> Make(QObject* parent, std::function<void()> onExpiry) {
        const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::unique_ptr<FineClock>(new FineClock(fd, parent, std::move(onExpiry)));
    }
    ~FineClock() {
        delete m_notifier.data();
        ::close(m_fd);
    }
    FineClock(const FineClock&) = delete;
    FineClock& operator=(const FineClock&) = delete;

    // From now, every `us`; 0 stops it. Once its owner deleted the notifier, nothing runs.
    void arm(std::uint32_t us) {
        if (!m_notifier) us = 0;
        itimerspec spec{};
        spec.it_value.tv_sec = us / 1'000'000;
        spec.it_value.tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
        spec.it_interval = spec.it_value;
        timerfd_settime(m_fd, 0, &spec, nullptr);
        m_armed = us != 0;
        drain();  // an expiry from before counts no more
    }
    bool armed() const { return m_armed; }

  private:
    FineClock(int fd, QObject* parent, std::function<void()> onExpiry)
        : m_fd(fd), m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, parent)) {
        QObject::connect(m_notifier.data(), &QSocketNotifier::activated, m_notifier.data(),
                         [this, onExpiry = std::move(onExpiry)] {
                             // Expiries missed while the loop was busy make one tick.
                             if (drain() && m_armed) onExpiry();
                         });
    }
    bool drain() {
        std::uint64_t expiries = 0;
        return ::read(m_fd, &expiries, sizeof expiries) == sizeof expiries && expiries > 0;
    }

    int m_fd;
    QPointer<QSocketNotifier> m_notifier;
    bool m_armed = false;
};
#else
class QtTimer::FineClock {
  public:
    static std::unique_ptr<FineClock> Make(QObject*, std::function<void()>) { return nullptr; }
    void arm(std::uint32_t) {}
    bool armed() const { return false; }
};
#endif

QtTimer::QtTimer(QObject* parent, const QString& name)
    : m_timer(new QTimer(parent)),
      m_fine(FineClock::Make(parent, [this] { fire(); })),
      m_handlers(std::make_shared<std::vector<std::pair<int, std::shared_ptr<Handler>>>>()) {
    m_timer->setObjectName(name);
    // The scanner's 10 ms steps and the link's 50 ms poll need the exact interval, not the
    // coarse timer's 5 % slack.
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer.data(), &QTimer::timeout, m_timer.data(), [this] { fire(); });
}

QtTimer::~QtTimer() {
    // The window may already have deleted its child timer; otherwise it must not call back.
    if (m_timer) {
        m_timer->stop();
        delete m_timer.data();
    }
    if (m_fine) m_fine->arm(0);
}

void QtTimer::setInterval(int ms) {
    // QTimer::setInterval restarts an active timer, which is the count-from-zero rule.
    const bool on = enabled();
    m_interval = std::max(ms, 0);
    if (m_intervalUs && m_fine) {
        m_fine->arm(0);
        if (m_timer && on) m_timer->start();
    }
    m_intervalUs = 0;
    if (m_timer) m_timer->setInterval(m_interval);
}

void QtTimer::setIntervalUs(std::uint32_t us) {
    if (!m_fine) {
        ITimer::setIntervalUs(us);
        return;
    }
    const bool on = enabled();
    us = std::max<std::uint32_t>(us, 1);
    m_intervalUs = us;
    m_interval = static_cast<int>((us + 999) / 1000);
    if (m_timer) m_timer->stop();
    if (on) m_fine->arm(us);
}

bool QtTimer::enabled() const {
    return (m_timer && m_timer->isActive()) || (m_fine && m_fine->armed());
}

void QtTimer::setEnabled(bool on) {
    if (on && m_intervalUs) {
        if (!m_fine->armed()) m_fine->arm(m_intervalUs);
        return;
    }
    if (!on && m_fine && m_fine->armed()) m_fine->arm(0);
    if (!m_timer) return;
    if (on && !m_timer->isActive()) {
        m_timer->start();
    } else if (!on) {
        m_timer->stop();
    }
}

int QtTimer::subscribe(Handler handler) {
    const int token = ++m_nextToken;
    m_handlers->push_back({token, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void QtTimer::unsubscribe(int token) {
    auto& l = *m_handlers;
    l.erase(std::remove_if(l.begin(), l.end(), [token](const auto& e) { return e.first == token; }),
            l.end());
}

void QtTimer::fire() {
    // Subscribers may unsubscribe themselves or others, or stop the timer, from inside a tick:
    // walk a snapshot and skip whoever left meanwhile.
    const auto snapshot = *m_handlers;
    const auto alive = m_handlers;
    for (const auto& [token, handler] : snapshot) {
        const bool present = std::any_of(alive->begin(), alive->end(),
                                         [t = token](const auto& e) { return e.first == t; });
        if (present) (*handler)();
    }
}

void QtEventPump::processPendingEvents() {
    QCoreApplication::processEvents();
}

QtSettingsStore::QtSettingsStore(const QString& applicationName)
    : m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             applicationName, applicationName)) {
    // The window starts with its defaults either way; the user learns why they are not the
    // last ones.
    if (m_settings->status() != QSettings::NoError) {
        std::fprintf(
            stderr, "kv52: the settings file %s cannot be read (%s); the defaults are used\n",
            qPrintable(m_settings->fileName()),
            m_settings->status() == QSettings::AccessError ? "no access" : "not a settings file");
    }
}

QString QtSettingsStore::DefaultApplicationName() {
    const QString path = QCoreApplication::applicationFilePath();
    const QString name = QFileInfo(path).completeBaseName();
    return name.isEmpty() ? QStringLiteral("kv52") : name;
}

std::string QtSettingsStore::value(std::string_view section, std::string_view key,
                                   std::string_view defaultValue) const {
    const QVariant v = m_settings->value(Key(section, key));
    if (!v.isValid()) return std::string(defaultValue);
    return v.toString().toStdString();
}

void QtSettingsStore::setValue(std::string_view section, std::string_view key,
                               std::string_view value) {
    m_settings->setValue(Key(section, key),
                         QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        std::fprintf(stderr, "kv52: the settings cannot be saved to %s\n",
                     qPrintable(m_settings->fileName()));
}

}  // namespace kv52
