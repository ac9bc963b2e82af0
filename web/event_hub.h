#pragma once
// The station's event stream, kept for the pages that follow it. The
// station publishes each JSON line as it writes it; the HTTP threads read
// from here. A publish takes a lock for a few pointer moves and never waits
// on a reader, so no browser can slow the station down.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillon::web {

struct HubEvent {
    std::uint64_t id = 0;  // 1, 2, ... in the order published
    std::string data;      // the JSON line, without its line end
};

struct HubReplay {
    // The reader's last id can no longer be continued from (its events were
    // forgotten, or it came from another stream): it must clear what it
    // shows and take `events` as the whole state.
    bool reset = false;
    std::vector<HubEvent> events;  // oldest first
    bool closed = false;           // the stream has ended: nothing comes after these
};

class EventHub {
  public:
    // How many ended attempts (a device's flash from `found` to `finished`)
    // are kept; older ones are forgotten whole.
    static constexpr std::size_t DEFAULT_ENDED_KEPT = 10000;

    explicit EventHub(std::size_t endedKept = DEFAULT_ENDED_KEPT) : m_endedKept(endedKept) {}

    // One line of the stream, as the station wrote it. Any thread.
    void Publish(std::string_view line);
    // The stream has ended: readers get what is left, then the close.
    void Close();

    // What a reader that has seen up to `lastId` (0: nothing) needs to show
    // the current state.
    HubReplay After(std::uint64_t lastId) const;
    // Returns once there is an event after `lastId`, the stream is closed,
    // or the time is up. For the HTTP threads only.
    void WaitAfter(std::uint64_t lastId, std::chrono::milliseconds timeout) const;

    std::uint64_t LastId() const;
    std::size_t Kept() const;       // events held
    std::size_t KeptBytes() const;  // their data's bytes

  private:
    struct Entry {
        std::string data;
        std::string event;
    };
    // One device's attempt under way: the ids it holds.
    struct Attempt {
        std::vector<std::uint64_t> ids;  // every event but progress
        std::uint64_t progress = 0;      // its latest progress; 0: none
    };

    void Keep(std::uint64_t id, std::string_view line, std::string event);
    void Drop(std::uint64_t id);
    void EndAttempt(const std::string& device, std::uint64_t endId);

    const std::size_t m_endedKept;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::map<std::uint64_t, Entry> m_events;
    std::unordered_map<std::string, Attempt> m_attempts;  // by the device object's text
    std::deque<std::vector<std::uint64_t>> m_ended;       // ids kept of each ended attempt
    std::uint64_t m_lastId = 0;
    std::uint64_t m_forgottenUpTo = 0;  // the highest id dropped with a whole attempt
    std::size_t m_bytes = 0;
    bool m_closed = false;
};

}  // namespace quillon::web
