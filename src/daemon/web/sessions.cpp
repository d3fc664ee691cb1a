/*
 * Keeps the logged-in sessions by token and the login delays by client address, both in memory
 * only, so a restart ends every session. One mutex guards the two maps and the clock. No timer
 * runs: ended sessions are cleared when a session is created, looked up or counted. The brake only
 * gives advice: a login has to ask waitFor() first, then report failed() or succeeded(), and call
 * create() once the password is accepted.
 */
#include "daemon/web/sessions.h"

#include <algorithm>
#include <random>

namespace kv52::daemon::web {

// The unsigned difference stays right across one wrap of the counter: from 0xFFFFFFF0 to 0x10 it
// is 0x20, so 32 ms are added. It has no lock of its own; Sessions calls it with m_mutex held.
std::uint64_t MonotonicMs::now() {
    const std::uint32_t t = m_ticks.GetTickCount();
    m_total += static_cast<std::uint32_t>(t - m_last);
    m_last = t;
    return m_total;
}

// Each of the eight 32-bit words gives eight digits, lowest four bits first.
std::string Sessions::RandomToken() {
    static const char* const kHex = "0123456789abcdef";
    std::random_device rd;  // the system's entropy source
    std::string s;
    for (int i = 0; i < 8; ++i) {
        std::uint32_t w = rd();
        for (int k = 0; k < 8; ++k, w >>= 4) s += kHex[w & 15];
    }
    return s;
}

Sessions::Sessions(ITickCounter& ticks, SessionRules rules, std::function<std::string()> random)
    : m_clock(ticks), m_rules(rules), m_random(std::move(random)) {}

// The caller holds m_mutex and passes a time read under that same lock, so `now` is not before any
// stored time and the subtractions cannot wrap. A session ends at exactly the limit, not one
// millisecond after.
void Sessions::expire(std::uint64_t now) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const Session& s = it->second;
        if (now - s.lastSeen >= m_rules.idleMs || now - s.created >= m_rules.lifetimeMs)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

Session Sessions::create(const std::string& user, Role role) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t now = m_clock.now();
    expire(now);
    // Makes room by dropping the session unused for longest, which need not be the earliest login.
    // maxSessions must be at least 1, since with 0 the loop would erase from an empty map.
    while (m_sessions.size() >= m_rules.maxSessions) {
        auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(), [](auto& a, auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        m_sessions.erase(oldest);
    }
    Session s{m_random(), m_random(), user, role, now, now};
    m_sessions[s.token] = s;
    return s;
}

std::optional<Session> Sessions::find(const std::string& token) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t now = m_clock.now();
    expire(now);
    const auto it = m_sessions.find(token);
    if (token.empty() || it == m_sessions.end()) return std::nullopt;
    // Puts off the idle end only; `created` stays, so steady use cannot stretch the lifetime.
    it->second.lastSeen = now;
    return it->second;
}

bool Sessions::alive(const std::string& token) {
    std::lock_guard lock(m_mutex);
    expire(m_clock.now());
    return !token.empty() && m_sessions.count(token) > 0;
}

void Sessions::remove(const std::string& token) {
    std::lock_guard lock(m_mutex);
    m_sessions.erase(token);
}

// A session carries the role it was given at login, so a changed role takes effect only through a
// new login.
void Sessions::keepOnly(const Users& users) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        const auto u = users.find(it->second.user);
        if (u == users.end() || u->second.role != it->second.role)
            it = m_sessions.erase(it);
        else
            ++it;
    }
}

std::uint64_t Sessions::waitFor(const std::string& peer) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t now = m_clock.now();
    const auto it = m_brakes.find(peer);
    // An entry whose wait is over stays in the map, so the next failure still counts on from the
    // earlier ones.
    if (it == m_brakes.end() || now >= it->second.until) return 0;
    return it->second.until - now;
}

void Sessions::failed(const std::string& peer) {
    std::lock_guard lock(m_mutex);
    const std::uint64_t now = m_clock.now();
    // Only an address not yet in the map needs room; a known one is updated in place.
    if (m_brakes.size() >= m_rules.maxClients && !m_brakes.count(peer)) {
        // Forget the addresses whose wait is over; when every one still waits, the oldest.
        for (auto it = m_brakes.begin(); it != m_brakes.end();)
            it = now >= it->second.until + m_rules.maxDelayMs ? m_brakes.erase(it) : std::next(it);
        if (m_brakes.size() >= m_rules.maxClients)
            m_brakes.erase(std::min_element(m_brakes.begin(), m_brakes.end(), [](auto& a, auto& b) {
                return a.second.until < b.second.until;
            }));
    }
    Brake& b = m_brakes[peer];
    // The cap keeps the shift at 29 or less, well within 64 bits. With the default limit, failure
    // 1 waits 1000 ms, failure 3 waits 4000 ms, and failure 7 would wait 64000 ms but is cut to
    // 60000.
    b.failures = std::min(b.failures + 1, 30);
    const std::uint64_t delay = std::min<std::uint64_t>(1000ull << (b.failures - 1),
                                                        m_rules.maxDelayMs);
    b.until = now + delay;
}

void Sessions::succeeded(const std::string& peer) {
    std::lock_guard lock(m_mutex);
    m_brakes.erase(peer);
}

std::size_t Sessions::count() {
    std::lock_guard lock(m_mutex);
    expire(m_clock.now());
    return m_sessions.size();
}

}  // namespace kv52::daemon::web
