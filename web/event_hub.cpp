#include "web/event_hub.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quillon::web {

// What is kept, and why: a station may run for days, so the hub cannot
// keep every line, yet a page opened at any time must show every device as
// it stands, and a page that reconnects must miss nothing it shows. So:
// - progress: only a device's latest, since each one says all the earlier
//   ones did;
// - an attempt that ended (`finished`, or `removed` before its turn): only
//   its `found` (so that a late page puts the devices in the order they
//   came), the child's `result` (its unit serial, bytes, rate and time) and
//   the end itself, which say how it stands for good;
// - beyond DEFAULT_ENDED_KEPT ended attempts, the oldest are forgotten
//   whole; a reader whose last id is older than one of them starts over;
// - lines about no device (the station's own first line and its result):
//   all.
// Nothing else is changed or reordered: what a page is sent are the
// station's own lines.

void EventHub::Publish(std::string_view line) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    std::string event;
    std::string device;
    if (parsed.is_object()) {
        if (const auto it = parsed.find("event"); it != parsed.end() && it->is_string()) {
            event = it->get<std::string>();
        }
        if (const auto it = parsed.find("device"); it != parsed.end() && it->is_object()) {
            device = it->dump();
        }
    }
    {
        std::lock_guard guard(m_lock);
        if (m_closed) {
            return;
        }
        const std::uint64_t id = ++m_lastId;
        Keep(id, line, event);
        if (!device.empty()) {
            Attempt& attempt = m_attempts[device];
            if (event == "progress") {
                if (attempt.progress != 0) {
                    Drop(attempt.progress);
                }
                attempt.progress = id;
            } else if (event == "finished" || event == "removed") {
                EndAttempt(device, id);
            } else {
                attempt.ids.push_back(id);
            }
        }
    }
    m_changed.notify_all();
}

void EventHub::Keep(std::uint64_t id, std::string_view line, std::string event) {
    m_bytes += line.size();
    m_events.emplace(id, Entry{std::string(line), std::move(event)});
}

void EventHub::Drop(std::uint64_t id) {
    const auto it = m_events.find(id);
    if (it != m_events.end()) {
        m_bytes -= it->second.data.size();
        m_events.erase(it);
    }
}

void EventHub::EndAttempt(const std::string& device, std::uint64_t endId) {
    const auto attempt = m_attempts.find(device);
    std::vector<std::uint64_t> kept;
    if (attempt != m_attempts.end()) {
        for (const std::uint64_t id : attempt->second.ids) {
            const auto it = m_events.find(id);
            if (it != m_events.end() &&
                (it->second.event == "found" || it->second.event == "result")) {
                kept.push_back(id);
            } else {
                Drop(id);
            }
        }
        if (attempt->second.progress != 0) {
            Drop(attempt->second.progress);
        }
        // A device that comes back starts an attempt of its own.
        m_attempts.erase(attempt);
    }
    kept.push_back(endId);
    m_ended.push_back(std::move(kept));
    while (m_ended.size() > m_endedKept) {
        for (const std::uint64_t id : m_ended.front()) {
            Drop(id);
            m_forgottenUpTo = std::max(m_forgottenUpTo, id);
        }
        m_ended.pop_front();
    }
}

void EventHub::Close() {
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
    }
    m_changed.notify_all();
}

HubReplay EventHub::After(std::uint64_t lastId) const {
    std::lock_guard guard(m_lock);
    HubReplay replay;
    // An id this stream never gave comes from another one (a station run
    // before this on the same port).
    replay.reset = lastId > m_lastId || (lastId > 0 && lastId < m_forgottenUpTo);
    const std::uint64_t from = replay.reset ? 0 : lastId;
    for (auto it = m_events.upper_bound(from); it != m_events.end(); ++it) {
        replay.events.push_back(HubEvent{it->first, it->second.data});
    }
    replay.closed = m_closed;
    return replay;
}

void EventHub::WaitAfter(std::uint64_t lastId, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, timeout, [&] { return m_closed || m_lastId > lastId; });
}

std::uint64_t EventHub::LastId() const {
    std::lock_guard guard(m_lock);
    return m_lastId;
}

std::size_t EventHub::Kept() const {
    std::lock_guard guard(m_lock);
    return m_events.size();
}

std::size_t EventHub::KeptBytes() const {
    std::lock_guard guard(m_lock);
    return m_bytes;
}

}  // namespace quillon::web
