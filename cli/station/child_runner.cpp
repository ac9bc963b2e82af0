#include "cli/station/child_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "i18n/catalogue.h"
#include "platform/process.h"

namespace quillon::cli::station {
namespace {

using Clock = std::chrono::steady_clock;

// A line longer than any the child writes is no line of its: dropped, so
// that a child gone wrong cannot fill the station's memory.
constexpr std::size_t kLongestLine = 1 << 20;
constexpr std::size_t kErrorTail = 4096;
constexpr int kReadWaitMs = 100;

// The last line the child wrote on stderr, without the program's prefix.
std::string LastLine(const std::string& text) {
    std::size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) {
        return {};
    }
    const std::size_t start = text.rfind('\n', end);
    std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                   end + 1 - (start == std::string::npos ? 0 : start + 1));
    const std::string prefix = "quillon-cli: ";
    if (line.compare(0, prefix.size(), prefix) == 0) {
        line.erase(0, prefix.size());
    }
    return line;
}

class ChildRun final : public FlashRun {
  public:
    ChildRun(int id, std::vector<std::string> argv, double timeoutSeconds, double graceSeconds,
             RunSink& sink)
        : m_grace(ToDuration(graceSeconds)),
          m_thread([this, id, argv = std::move(argv), timeoutSeconds, &sink] {
              sink.Ended(id, Watch(id, argv, timeoutSeconds, sink));
          }) {}

    ~ChildRun() override {
        Stop();
        m_thread.join();
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    void Stop() override { m_stop.store(true); }

  private:
    RunEnd Watch(int id, const std::vector<std::string>& argv, double timeoutSeconds,
                 RunSink& sink) {
        RunEnd end;
        std::string error;
        std::unique_ptr<platform::Process> child = platform::StartProcess(argv, &error);
        if (!child) {
            end.started = false;
            end.errorText = error;
            return end;
        }
        const Clock::time_point deadline = Clock::now() + ToDuration(timeoutSeconds);
        bool killed = false;
        std::optional<Clock::time_point> askedAt;
        // Past its time the child is killed at once. Asked to stop, it is
        // asked in turn, so that it records how far it got, and killed
        // only when it has not ended within the grace.
        const auto bound = [&] {
            if (killed) {
                return;
            }
            const Clock::time_point now = Clock::now();
            if (m_stop.load() && !askedAt) {
                askedAt = now;
                child->Terminate();
            }
            if (askedAt && now >= *askedAt + m_grace) {
                end.stopped = true;
            } else if (now >= deadline) {
                end.timedOut = true;
            } else {
                return;
            }
            killed = true;
            child->Kill();
        };
        std::string output;
        std::string errors;
        char buffer[4096];
        for (;;) {
            bound();
            platform::ProcessStream stream = platform::ProcessStream::Output;
            const long got = child->Read(buffer, sizeof buffer, kReadWaitMs, &stream);
            if (got < 0) {
                break;
            }
            if (got == 0) {
                continue;
            }
            if (stream == platform::ProcessStream::Errors) {
                errors.append(buffer, static_cast<std::size_t>(got));
                if (errors.size() > 2 * kErrorTail) {
                    errors.erase(0, errors.size() - kErrorTail);
                }
                continue;
            }
            output.append(buffer, static_cast<std::size_t>(got));
            std::size_t from = 0;
            for (std::size_t at; (at = output.find('\n', from)) != std::string::npos;
                 from = at + 1) {
                Take(id, output.substr(from, at - from), end, sink);
            }
            output.erase(0, from);
            if (output.size() > kLongestLine) {
                output.clear();
            }
        }
        std::optional<platform::ProcessExit> exit;
        while (!(exit = child->Wait(kReadWaitMs))) {
            bound();
        }
        // A child that ended by itself before the kill took effect ended as
        // it says.
        if (killed && !exit->signalled && exit->code == 0 && end.result) {
            end.timedOut = end.stopped = false;
        }
        end.askedToStop = askedAt.has_value();
        end.exited = !exit->signalled;
        end.signalled = exit->signalled;
        end.exitCode = exit->code;
        end.errorText = LastLine(errors);
        return end;
    }

    static void Take(int id, std::string line, RunEnd& end, RunSink& sink) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        Json value = Json::parse(line, nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            return;  // no line of the schema's: nothing to tell
        }
        if (value.value("event", std::string()) == "result") {
            end.result = value;
        }
        sink.Line(id, std::move(value));
    }

    // --timeout is bounded where it is read; this keeps any value in the
    // clock's range all the same.
    static Clock::duration ToDuration(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::min(seconds, 1e9)));
    }

    const Clock::duration m_grace;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // last: it starts at once and uses the members above
};

}  // namespace

std::vector<std::string> ChildArguments(const ChildCommand& command, const DeviceTag& device,
                                        const std::string& attemptId) {
    // Values joined to their options and the file after "--": a link or a
    // file name that begins with '-' is still only a value.
    // The child speaks the station's language, whichever way that was asked.
    std::vector<std::string> argv = {command.program, "--json", "--lang=" + i18n::CurrentLanguage(),
                                     "--link=" + device.link, "flash"};
    if (command.ifChanged) {
        argv.emplace_back("--if-changed");
    }
    if (!command.copy.empty()) {
        argv.push_back("--from-copy=" + command.copy);
        argv.push_back("--sha256=" + command.sha256);
    }
    if (command.record) {
        // The station checked the store before it began; a store that goes
        // away mid-run is no reason to leave a unit unflashed.
        argv.emplace_back("--record");
        argv.emplace_back("--record-offline-ok");
        if (!attemptId.empty()) {
            argv.push_back("--attempt-id=" + attemptId);
        }
        if (command.unitSerial) {
            argv.push_back("--unit-serial=" + *command.unitSerial);
            argv.push_back("--unit-counter=" + command.unitCounter);
        }
        if (command.batch) {
            argv.push_back("--batch=" + *command.batch);
        }
        if (const auto named = command.fixtures.find(device.link);
            named != command.fixtures.end()) {
            argv.push_back("--fixture=" + named->second);
        }
    }
    argv.emplace_back("--");
    argv.push_back(command.file);
    return argv;
}

std::unique_ptr<FlashRun> ChildRunner::Start(int id, const DeviceTag& device,
                                             const std::string& attemptId, RunSink& sink) {
    return std::make_unique<ChildRun>(id, ChildArguments(m_command, device, attemptId),
                                      m_command.timeoutSeconds, m_command.graceSeconds, sink);
}

}  // namespace quillon::cli::station
