#pragma once
// Test backing of the file-chooser seam: answers from a script and records
// every request it was shown. Installs itself for its lifetime.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_chooser.h"

namespace quillon::platform {

class RecordingFileChooser {
  public:
    RecordingFileChooser() {
        m_previous = SetFileChooser([this](const OpenFileRequest& request) {
            m_requests.push_back(request);
            if (m_answers.empty()) {
                return std::optional<std::string>{};
            }
            std::optional<std::string> answer = std::move(m_answers.front());
            m_answers.pop_front();
            return answer;
        });
    }
    ~RecordingFileChooser() { SetFileChooser(std::move(m_previous)); }
    RecordingFileChooser(const RecordingFileChooser&) = delete;
    RecordingFileChooser& operator=(const RecordingFileChooser&) = delete;

    // The next dialog confirms this path.
    void Confirm(std::string path) { m_answers.emplace_back(std::move(path)); }
    // The next dialog is cancelled (also what happens when no answer is queued).
    void Cancel() { m_answers.emplace_back(std::nullopt); }

    const std::vector<OpenFileRequest>& Requests() const { return m_requests; }

  private:
    FileChooser m_previous;
    std::deque<std::optional<std::string>> m_answers;
    std::vector<OpenFileRequest> m_requests;
};

}  // namespace quillon::platform
