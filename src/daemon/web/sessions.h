// The console's sessions and the brake on guessing passwords, in injected time.
//
// A session is a random token (the HttpOnly cookie) with a second random token for writes (the
// CSRF token a page sends back in a header); it ends after `idle` without a request or at
// `lifetime` after the login, whichever comes first, and at logout. Failed logins from one
// client address are slowed: after the n-th failure in a row the next try is refused until
// 2^(n-1) seconds have passed (at most `maxDelay`); a good login clears the count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/web/users.h"
#include "platform/seams.h"

namespace kv52::daemon::web {

// Milliseconds that do not wrap, from a wrapping 32-bit tick counter read often enough (at
// least once every 49 days: every request reads it).
class MonotonicMs {
  public:
    explicit MonotonicMs(ITickCounter& ticks) : m_ticks(ticks), m_last(ticks.GetTickCount()) {}
    std::uint64_t now();

  private:
    ITickCounter& m_ticks;
    std::uint32_t m_last;
    std::uint64_t m_total = 0;
};

struct Session {
    std::string token;
    std::string csrf;
    std::string user;
    Role role = Role::Viewer;
    std::uint64_t created = 0;
    std::uint64_t lastSeen = 0;
};

struct SessionRules {
    std::uint64_t idleMs = 30 * 60 * 1000;
    std::uint64_t lifetimeMs = 12 * 60 * 60 * 1000;
    std::uint64_t maxDelayMs = 60 * 1000;
    std::size_t maxSessions = 1000;  // the oldest goes when a login would pass it
    std::size_t maxClients = 10000;  // addresses remembered for the brake
};

class Sessions {
  public:
    // `random` gives 32 random bytes as 64 hex digits; tests pass a counter.
    Sessions(ITickCounter& ticks, SessionRules rules = {},
             std::function<std::string()> random = RandomToken);

    Session create(const std::string& user, Role role);
    // The session of `token` if it has not ended; counts as its use.
    std::optional<Session> find(const std::string& token);
    // Whether the session of `token` has not ended, without counting as its use.
    bool alive(const std::string& token);
    void remove(const std::string& token);
    // Ends every session of users no longer in `users` or whose role changed.
    void keepOnly(const Users& users);

    // Milliseconds `peer` must still wait before its next try; 0 when it may try now.
    std::uint64_t waitFor(const std::string& peer);
    void failed(const std::string& peer);
    void succeeded(const std::string& peer);

    std::size_t count();
    static std::string RandomToken();

  private:
    struct Brake {
        int failures = 0;
        std::uint64_t until = 0;
    };
    void expire(std::uint64_t now);

    std::mutex m_mutex;
    MonotonicMs m_clock;
    SessionRules m_rules;
    std::function<std::string()> m_random;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, Brake> m_brakes;
};

}  // namespace kv52::daemon::web
