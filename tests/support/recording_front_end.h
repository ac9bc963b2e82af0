#pragma once
// The tests' front end for the window logic: it keeps the state of each
// control as a window would, records what was asked of it, and receives the
// window's posted messages, which Pump hands to the dialog as an event loop would.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/virtual/recording_target.h"
#include "ui/dialog_controls.h"
#include "ui/quillon_dlg.h"

namespace quillon::test {

class RecordingFrontEnd : public DialogControls {
  public:
    void EnableButton(int id, bool enable) override { m_enabled[id] = enable; }
    bool IsButtonEnabled(int id) const override {
        const auto it = m_enabled.find(id);
        return it != m_enabled.end() && it->second;
    }
    void SetButtonText(int id, const std::string& text) override { m_texts[id] = text; }
    void SetLogText(const std::string& text) override { m_log = text; }
    void SetLogCaret(int position) override {
        // As an edit control: past the end means the end.
        m_caret = std::min<int>(position, static_cast<int>(CharacterCount(m_log)));
    }
    void SetProgressRange(std::int32_t maximum) override { m_progressMax = maximum; }
    void SetProgressPosition(std::int32_t position) override { m_progressPos = position; }
    void StartTimer(std::uintptr_t id, int periodMs) override { m_timers[id] = periodMs; }
    void ShowAbout() override { ++m_aboutShown; }
    platform::WindowHandle Handle() const override { return m_target.Handle(); }

    // Hands posted messages to the dialog until `until` holds or the wait ends.
    bool Pump(CQuillonDlg& dlg, const std::function<bool()>& until,
              std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!until()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            if (auto message = m_target.Take(std::min(left, std::chrono::milliseconds(50)))) {
                dlg.HandleMessage(std::move(*message));
            }
        }
        return true;
    }
    // Drops what was posted but not handled.
    void Discard() {
        while (m_target.Take()) {
        }
    }

    std::string ButtonText(int id) const {
        const auto it = m_texts.find(id);
        return it == m_texts.end() ? std::string{} : it->second;
    }
    const std::string& Log() const { return m_log; }
    int Caret() const { return m_caret; }
    std::int32_t ProgressMax() const { return m_progressMax; }
    std::int32_t ProgressPosition() const { return m_progressPos; }
    bool TimerStarted(std::uintptr_t id) const { return m_timers.count(id) != 0; }
    int AboutShown() const { return m_aboutShown; }

    // The log as lines, without their CR LF.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = m_log.find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            lines.push_back(m_log.substr(start, end - start));
        }
        return lines;
    }

    static std::size_t CharacterCount(const std::string& utf8) {
        return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        }));
    }

  private:
    platform::RecordingTarget m_target;
    std::map<int, bool> m_enabled;
    std::map<int, std::string> m_texts;
    std::map<std::uintptr_t, int> m_timers;
    std::string m_log;
    int m_caret = 0;
    std::int32_t m_progressMax = 100;
    std::int32_t m_progressPos = 0;
    int m_aboutShown = 0;
};

}  // namespace quillon::test
