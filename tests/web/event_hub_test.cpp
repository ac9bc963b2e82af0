// The hub between the station and its pages: what a page opened late or
// reconnecting is sent, and that a station running for days holds a
// bounded amount of it.

#include "web/event_hub.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillon::web {
namespace {

using Json = nlohmann::ordered_json;

std::string Line(const std::string& event, const std::string& link, Json fields = Json::object()) {
    Json line = {{"schema", 1}, {"event", event}, {"t", 0.5}};
    for (auto& [key, value] : fields.items()) {
        line[key] = value;
    }
    if (!link.empty()) {
        line["device"] = {{"link", link}, {"path", nullptr}, {"serial", nullptr}};
    }
    return line.dump();
}

std::string Progress(const std::string& link, int bytes) {
    return Line("progress", link, {{"bytes", bytes}, {"total_bytes", 1000}});
}

// What a page makes of a stream: each device's state, bytes and outcome, and
// the counts of the header, by the page's own rules.
struct PageState {
    std::map<std::string, std::string> state;
    std::map<std::string, long> bytes;
    std::map<std::string, std::string> unitSerial;
    int finished = 0;
    int ok = 0;
    bool result = false;

    void Apply(const std::string& data) {
        const Json line = Json::parse(data);
        const std::string event = line["event"];
        if (!line.contains("device")) {
            result = result || event == "result";
            return;
        }
        const std::string device = line["device"]["link"];
        if (event == "found") {
            state[device] = "waiting";
            bytes.erase(device);
        } else if (event == "started" || event == "erase") {
            state[device] = event;
        } else if (event == "progress") {
            bytes[device] = line["bytes"];
        } else if (event == "result") {
            bytes[device] = line["bytes"];
            unitSerial[device] = line["unit_serial"];
        } else if (event == "finished") {
            state[device] = line["outcome"];
            ++finished;
            ok += line["ok"].get<bool>() ? 1 : 0;
        } else if (event == "removed" && state[device] == "waiting") {
            state.erase(device);
        }
    }
    void Apply(const HubReplay& replay) {
        if (replay.reset) {
            *this = PageState{};
        }
        for (const HubEvent& event : replay.events) {
            Apply(event.data);
        }
    }
    bool operator==(const PageState&) const = default;
};

// One device's whole flash, as the station writes it.
std::vector<std::string> Attempt(const std::string& link, bool ok, int progressLines = 5) {
    std::vector<std::string> lines = {
        Line("found", link),
        Line("started", link),
        Line("link", link, {{"uri", link}, {"ok", true}}),
        Line("log", link, {{"line", "Conectando"}}),
        Line("erase", link),
    };
    for (int i = 1; i <= progressLines; ++i) {
        lines.push_back(Progress(link, i * 1000 / progressLines));
    }
    lines.push_back(
        Line("result", link, {{"ok", ok}, {"bytes", 1000}, {"unit_serial", "TSL-" + link}}));
    lines.push_back(
        Line("finished", link, {{"ok", ok}, {"outcome", ok ? "verified" : "no_reply"}}));
    return lines;
}

std::vector<std::string> EventNames(const HubReplay& replay, const std::string& link) {
    std::vector<std::string> names;
    for (const HubEvent& event : replay.events) {
        const Json line = Json::parse(event.data);
        if (line.contains("device") && line["device"]["link"] == link) {
            names.push_back(line["event"]);
        }
    }
    return names;
}

TEST(EventHub, ReplaysExactlyTheLinesAfterTheLastIdInOrder) {
    EventHub hub;
    std::vector<std::string> lines = Attempt("udp:a", true, 1);
    lines.pop_back();  // under way: nothing yet outgrown
    for (const std::string& line : lines) {
        hub.Publish(line);
    }
    const HubReplay replay = hub.After(3);
    EXPECT_FALSE(replay.reset);
    ASSERT_EQ(replay.events.size(), lines.size() - 3);
    for (std::size_t i = 0; i < replay.events.size(); ++i) {
        EXPECT_EQ(replay.events[i].id, i + 4);
        EXPECT_EQ(replay.events[i].data, lines[i + 3]);
    }
    EXPECT_TRUE(hub.After(hub.LastId()).events.empty());
}

TEST(EventHub, APageOpenedMidRunGetsEachDeviceAsItStands) {
    EventHub hub;
    hub.Publish(Line("station", "", {{"file", {{"path", "app.hex"}}}}));
    for (const std::string& line : Attempt("udp:done", true, 50)) {
        hub.Publish(line);
    }
    hub.Publish(Line("found", "udp:running"));
    hub.Publish(Line("started", "udp:running"));
    for (int i = 1; i <= 30; ++i) {
        hub.Publish(Progress("udp:running", i * 10));
    }
    hub.Publish(Line("found", "udp:waiting"));

    const HubReplay replay = hub.After(0);
    EXPECT_EQ(Json::parse(replay.events.front().data)["event"], "station");
    // An ended attempt keeps what says how it ended; one under way, all but
    // the progress it outgrew.
    EXPECT_EQ(EventNames(replay, "udp:done"),
              (std::vector<std::string>{"found", "result", "finished"}));
    EXPECT_EQ(EventNames(replay, "udp:running"),
              (std::vector<std::string>{"found", "started", "progress"}));
    EXPECT_EQ(EventNames(replay, "udp:waiting"), (std::vector<std::string>{"found"}));
    // The devices in the order they came, as a page that saw them come has them.
    std::vector<std::string> found;
    for (const HubEvent& event : replay.events) {
        const Json line = Json::parse(event.data);
        if (line["event"] == "found") {
            found.push_back(line["device"]["link"]);
        }
    }
    EXPECT_EQ(found, (std::vector<std::string>{"udp:done", "udp:running", "udp:waiting"}));

    PageState fresh;
    fresh.Apply(replay);
    EXPECT_EQ(fresh.bytes["udp:running"], 300);
    EXPECT_EQ(fresh.state["udp:done"], "verified");
    EXPECT_EQ(fresh.unitSerial["udp:done"], "TSL-udp:done");
}

// A page that reads now and then (a reconnect after each read) ends up
// showing what a page that saw every line shows, whatever was dropped
// between its reads.
TEST(EventHub, AReconnectingPageEndsWhereOneThatSawEverythingEnds) {
    EventHub hub;
    PageState everything;
    PageState reconnecting;
    std::uint64_t last = 0;
    const auto publish = [&](const std::string& line) {
        hub.Publish(line);
        everything.Apply(line);
    };
    const auto reconnect = [&] {
        const HubReplay replay = hub.After(last);
        EXPECT_FALSE(replay.reset);
        reconnecting.Apply(replay);
        if (!replay.events.empty()) {
            last = replay.events.back().id;
        }
    };
    const std::vector<std::string> a = Attempt("udp:a", true, 20);
    const std::vector<std::string> b = Attempt("udp:b", false, 20);
    for (std::size_t i = 0; i < a.size(); ++i) {
        publish(a[i]);
        publish(b[i]);
        if (i % 4 == 3) {
            reconnect();
        }
    }
    // The same device plugged in again: an attempt of its own.
    for (const std::string& line : Attempt("udp:a", false, 3)) {
        publish(line);
        reconnect();
    }
    publish(Line("result", "", {{"ok", false}}));
    reconnect();
    EXPECT_EQ(reconnecting, everything);
    EXPECT_EQ(everything.finished, 3);
    EXPECT_EQ(everything.state["udp:a"], "no_reply");

    PageState late;
    late.Apply(hub.After(0));
    EXPECT_EQ(late, everything);
}

TEST(EventHub, HoldsABoundedAmountHoweverLongTheStationRuns) {
    EventHub hub(100);
    for (int i = 0; i < 100000; ++i) {
        hub.Publish(Progress(i % 2 == 0 ? "udp:a" : "udp:b", i));
    }
    EXPECT_EQ(hub.Kept(), 2u);

    PageState everything;
    for (int device = 0; device < 3000; ++device) {
        for (const std::string& line : Attempt("usb:" + std::to_string(device), true)) {
            hub.Publish(line);
        }
    }
    hub.Publish(Line("found", "usb:now"));
    // 100 ended attempts of three lines each, the two progress lines'
    // devices' attempts (still under way), and the device just found.
    EXPECT_LE(hub.Kept(), 100u * 3 + 2 + 1);
    EXPECT_LT(hub.KeptBytes(), 100u * 3 * 200);

    // A page whose last id is older than what was forgotten starts over.
    const HubReplay stale = hub.After(5);
    EXPECT_TRUE(stale.reset);
    EXPECT_EQ(stale.events.size(), hub.Kept());
    EXPECT_FALSE(hub.After(hub.LastId() - 1).reset);
}

TEST(EventHub, AnIdFromAnotherStreamStartsOver) {
    EventHub hub;
    hub.Publish(Line("found", "udp:a"));
    const HubReplay replay = hub.After(500);
    EXPECT_TRUE(replay.reset);
    EXPECT_EQ(replay.events.size(), 1u);
}

TEST(EventHub, ClosingEndsWaitsAndTakesNoMore) {
    EventHub hub;
    hub.Publish(Line("found", "udp:a"));
    hub.Close();
    hub.Publish(Line("started", "udp:a"));
    const auto before = std::chrono::steady_clock::now();
    hub.WaitAfter(hub.LastId(), std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    const HubReplay replay = hub.After(0);
    EXPECT_TRUE(replay.closed);
    EXPECT_EQ(replay.events.size(), 1u);
}

}  // namespace
}  // namespace quillon::web
