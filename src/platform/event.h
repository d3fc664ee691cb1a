// Events with any number of listeners, each reached synchronously while the event is raised.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kv52 {

template <typename... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;

    int subscribe(Handler h) {
        const int token = ++m_next;
        m_listeners->push_back({token, std::make_shared<Handler>(std::move(h))});
        return token;
    }
    void unsubscribe(int token) {
        auto& l = *m_listeners;
        for (auto it = l.begin(); it != l.end(); ++it) {
            if (it->first == token) {
                l.erase(it);
                return;
            }
        }
    }
    // Listeners added while raising wait for the next raise; a listener removed while raising
    // is not called any more.
    void raise(Args... args) {
        const auto snapshot = *m_listeners;
        const auto alive = m_listeners;
        for (const auto& [token, handler] : snapshot) {
            bool present = false;
            for (const auto& e : *alive) present = present || e.first == token;
            if (present) (*handler)(args...);
        }
    }
    std::size_t listenerCount() const { return m_listeners->size(); }

private:
    std::shared_ptr<std::vector<std::pair<int, std::shared_ptr<Handler>>>> m_listeners =
        std::make_shared<std::vector<std::pair<int, std::shared_ptr<Handler>>>>();
    int m_next = 0;
};

}  // namespace kv52
