/*
 * Keeps a short history of channel readings per module and turns a stretch of it into JSON for
 * drawing. New states go through add(), which writes into the module's ring; recent() copies
 * samples out in time order, and TrendJson() formats such a copy without touching the store. The
 * rings are shared under one mutex, held while they are read or changed, so a caller works on its
 * own copy.
 */
#include "daemon/web/trend.h"

#include <algorithm>
#include <cstdio>

namespace kv52::daemon::web {

void TrendStore::add(const ModuleState& m, std::int64_t wallMs) {
    Sample s;
    s.wallMs = wallMs;
    for (int ch = 0; ch < regs::kChannels; ++ch)
        s.tenths[static_cast<std::size_t>(ch)] =
            m.available && StatusOf(m, ch) == ChannelStatus::Value
                ? (*m.temps)[static_cast<std::size_t>(ch)]
                : kGap;
    std::lock_guard lock(m_mutex);
    Ring& r = m_rings[m.config.name];
    if (!r.samples.empty()) {
        // Until the ring is full `next` stays 0 and the newest sample is the last one. Once full,
        // the newest is the slot before `next`: with next 5 it is slot 4, with next 0 the last
        // slot again.
        Sample& last = r.next == 0 ? r.samples.back() : r.samples[r.next - 1];
        if (last.wallMs / 1000 == wallMs / 1000) {
            // A second keeps its latest reading, but a gap in it is kept: the drawing shows
            // an error that lasted less than a second.
            for (std::size_t ch = 0; ch < s.tenths.size(); ++ch)
                if (last.tenths[ch] != kGap) last.tenths[ch] = s.tenths[ch];
            last.wallMs = wallMs;
            return;
        }
    }
    if (r.samples.size() < m_capacity) {
        r.samples.reserve(std::min<std::size_t>(m_capacity, std::max<std::size_t>(64, r.samples.size() * 2)));
        r.samples.push_back(s);
    } else {
        r.samples[r.next] = s;
        r.next = (r.next + 1) % m_capacity;
    }
}

std::vector<TrendStore::Sample> TrendStore::recent(const std::string& module, int minutes,
                                                   std::int64_t nowMs) const {
    std::vector<Sample> out;
    std::lock_guard lock(m_mutex);
    const auto it = m_rings.find(module);
    if (it == m_rings.end()) return out;
    const Ring& r = it->second;
    // A request for more than the store keeps is cut to its span: 90 minutes asked of a 60 minute
    // store reads 60.
    const std::int64_t from = nowMs - std::min<std::int64_t>(static_cast<std::int64_t>(minutes) * 60000, m_spanMs);
    for (std::size_t i = 0; i < r.samples.size(); ++i) {
        // In a full ring `next` is the oldest slot, so starting there gives time order; in a
        // growing one it is 0 and the order is that of insertion.
        const Sample& s = r.samples[(r.next + i) % r.samples.size()];
        if (s.wallMs >= from) out.push_back(s);
    }
    return out;
}

void TrendStore::keepOnly(const std::vector<std::string>& modules) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_rings.begin(); it != m_rings.end();)
        it = std::find(modules.begin(), modules.end(), it->first) == modules.end()
                 ? m_rings.erase(it)
                 : std::next(it);
}

std::size_t TrendStore::bytesWhenFull(std::size_t modules) const {
    return modules * (m_capacity * sizeof(Sample) + sizeof(Ring) + 64);
}

std::string TrendJson(int minutes,
                      const std::vector<TrendStore::Sample>& samples) {
    std::string s;
    s.reserve(64 + samples.size() * (14 + regs::kChannels * 6));
    s += "{\"minutes\":" + std::to_string(minutes) + ",\"t\":[";
    char buf[32];
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.3f", i ? "," : "", samples[i].wallMs / 1000.0);
        s += buf;
    }
    s += "],\"channels\":[";
    for (std::size_t ch = 0; ch < regs::kChannels; ++ch) {
        s += ch ? ",[" : "[";
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (i) s += ',';
            const std::int16_t v = samples[i].tenths[ch];
            if (v == TrendStore::kGap) {
                s += "null";
            } else {
                // Tenths become a decimal: 235 prints as 23.5.
                std::snprintf(buf, sizeof buf, "%.1f", v / 10.0);
                s += buf;
            }
        }
        s += ']';
    }
    return s + "]}";
}

}  // namespace kv52::daemon::web
