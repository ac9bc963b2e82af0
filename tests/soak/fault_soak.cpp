// The fault soak: many flashes of generated HEX files with quillon-cli against
// tessel-sim, each run with its own random faults. A run may end in only two
// ways: "Verificación correcta", exit 0, and the simulator's flash equal to the
// file over the range the loader verifies; or a failure line ("Falla en
// verificación", exit 1, or "No se obtuvo respuesta del Tessel", exit 4).
// Anything else, a hang past the run's bound included, fails the soak.
//
// Usage: quillon_fault_soak --cli PATH --sim PATH [--hostile] [--seed N]
//                           [--runs N] [--jobs N] [--only RUN] [--keep DIR]
// Every run's file and faults follow from the seed and the run's number
// alone; --only repeats one run. Timing on a loaded machine can still move a
// reply across a time-out, so an outcome may differ between repeats; the
// rule it must satisfy does not.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak/hex_generator.h"

extern char** environ;

namespace quillon::soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string cli;
    std::string sim;
    bool hostile = false;
    std::uint64_t seed = 1;
    int runs = 40;
    int jobs = 3;
    int only = -1;
    std::string keep;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with stdout and stderr in files.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            Wait();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // The exit code once it has ended: 128 + the signal when one ended it.
    std::optional<int> Poll() {
        if (!m_status && m_pid > 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return m_status;
    }
    int Wait() {
        while (!Poll()) {
            std::this_thread::sleep_for(5ms);
        }
        return *m_status;
    }
    void Signal(int signal) const {
        if (m_pid > 0) {
            kill(m_pid, signal);
        }
    }

  private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Resident set of a running process, in KiB; 0 once it is gone.
long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

struct Faults {
    std::vector<std::string> args;
    std::string text;
};

Faults DrawFaults(std::mt19937_64& random, bool hostile, HexShape& shape) {
    Faults f;
    const auto pick = [&](std::initializer_list<const char*> choices) {
        return std::string(*(choices.begin() + random() % choices.size()));
    };
    const auto add = [&](const std::string& option, const std::string& value) {
        if (value != "0") {
            f.args.push_back(option);
            f.args.push_back(value);
            f.text += " " + option + " " + value;
        }
    };
    add("--seed", std::to_string(random()));
    if (hostile) {
        f.args.push_back("--hostile");
        f.text += " --hostile";
        add("--corrupt-flash", pick({"0", "0", "0.05", "0.3"}));
        shape.maxDataBytes = 2048;
        return f;
    }
    add("--drop-requests", pick({"0", "0", "0.01", "0.03"}));
    add("--drop-replies", pick({"0", "0", "0.01", "0.03"}));
    add("--corrupt", pick({"0", "0.02", "0.08"}));
    add("--corrupt-flash", pick({"0", "0", "0.02", "0.2"}));
    if (random() % 3 == 0) {
        f.args.push_back("--split");
        f.text += " --split";
    }
    // Delays near the version (200 ms) and program (500 ms) time-outs make
    // late replies cross the resends; such runs get short files.
    switch (random() % 6) {
        case 0:
            add("--delay-ms", std::to_string(185 + random() % 30));
            shape.maxDataBytes = 1500;
            break;
        case 1:
            add("--delay-ms", std::to_string(470 + random() % 45));
            shape.maxDataBytes = 700;
            break;
        case 2:
            add("--delay-ms", std::to_string(random() % 20));
            break;
        default:
            break;
    }
    return f;
}

enum Outcome { VERIFIED, VERIFY_FAILED, NO_REPLY, BAD };

struct RunResult {
    Outcome outcome = BAD;
    std::string why;
    double seconds = 0;
    long peakRssKiB = 0;
};

const char* const kVerified = "Verificación correcta";
const char* const kVerifyFailed = "Falla en verificación";
const char* const kNoReply = "No se obtuvo respuesta del Tessel";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// The chunks the loader will send, to bound how long a run may take.
std::size_t Chunks(const Options& o, const fs::path& dir, const fs::path& hex) {
    Child frames({o.cli, "frames", hex.string()}, dir / "frames.out", dir / "frames.err");
    frames.Wait();
    return Lines(ReadFile(dir / "frames.out")).size();
}

// The loader's range, from quillon-cli crc.
bool LoaderRange(const Options& o, const fs::path& dir, const fs::path& hex, std::uint32_t& start,
                 std::uint32_t& length) {
    Child crc({o.cli, "crc", hex.string()}, dir / "crc.out", dir / "crc.err");
    if (crc.Wait() != 0) {
        return false;
    }
    unsigned long s = 0;
    unsigned long l = 0;
    // Our own crc line; the count of fields read is checked.
    if (std::sscanf(ReadFile(dir / "crc.out").c_str(),  // NOLINT(cert-err34-c)
                    "start=0x%lx length=0x%lx", &s, &l) != 2) {
        return false;
    }
    start = static_cast<std::uint32_t>(s);
    length = static_cast<std::uint32_t>(l);
    return true;
}

RunResult Classify(const std::vector<std::string>& out, int rc, const GeneratedHex& hex,
                   const std::string& dump, std::uint32_t start, std::uint32_t length,
                   bool corruptions, bool hostile) {
    RunResult r;
    int endings = 0;
    for (const std::string& line : out) {
        endings += (line == kVerified || line == kVerifyFailed || line == kNoReply) ? 1 : 0;
    }
    const std::string last = out.empty() ? "(no output)" : out.back();
    if (endings != 1) {
        r.why = std::to_string(endings) + " outcome lines, last '" + last + "', exit " +
                std::to_string(rc);
        return r;
    }
    // The flash over the verified range, where it lies in the window.
    bool flashMatches = dump.size() == WINDOW_SIZE;
    std::size_t firstDiff = 0;
    if (flashMatches) {
        const std::uint64_t from = std::max<std::uint64_t>(start, WINDOW_BASE);
        const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{start} + length,
                                                         std::uint64_t{WINDOW_BASE} + WINDOW_SIZE);
        for (std::uint64_t a = from; a < to; ++a) {
            if (static_cast<std::uint8_t>(dump[a - WINDOW_BASE]) != hex.flash[a - WINDOW_BASE]) {
                flashMatches = false;
                firstDiff = a;
                break;
            }
        }
    }
    char diff[64];
    std::snprintf(diff, sizeof diff, "flash differs at 0x%08zX", firstDiff);
    if (last == kVerified && rc == 0) {
        r.outcome = flashMatches ? VERIFIED : BAD;
        r.why = flashMatches ? "" : std::string("FALSE SUCCESS: ") + diff;
    } else if (last == kVerifyFailed && rc == 1) {
        r.outcome = VERIFY_FAILED;
        // Only a device that stored a byte wrong gives the loader cause to
        // fail a flash that is right. A hostile one may too: a garbage frame
        // that happens to carry the CRC reply's code, left over from the
        // flood it sent the last chunk, can arrive while the CRC request is
        // out, and nothing in it tells it from the true reply.
        if (flashMatches && !corruptions && !hostile) {
            r.outcome = BAD;
            r.why = "verification failed, yet the flash equals the file";
        }
    } else if (last == kNoReply && rc == 4) {
        r.outcome = NO_REPLY;
    } else {
        r.why = "last line '" + last + "', exit " + std::to_string(rc);
    }
    return r;
}

std::string Details(const GeneratedHex& hex, const Faults& faults, const std::string& simOut) {
    const std::vector<std::string> simLines = Lines(simOut);
    return "\n    file: " + hex.features + "; sim" + faults.text + "\n    " +
           (simLines.empty() ? std::string() : simLines.back());
}

RunResult OneRun(const Options& o, int run, const fs::path& dir) {
    std::mt19937_64 random(o.seed * 1000003u + static_cast<std::uint64_t>(run));
    HexShape shape;
    const Faults faults = DrawFaults(random, o.hostile, shape);
    const GeneratedHex hex = GenerateHex(random, shape);
    const fs::path hexPath = dir / "file.hex";
    std::ofstream(hexPath, std::ios::binary) << hex.text;

    RunResult result;
    const auto fail = [&](const std::string& why) {
        result.outcome = BAD;
        result.why = why;
        return result;
    };
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    if (!LoaderRange(o, dir, hexPath, start, length)) {
        return fail("quillon-cli crc failed: " + ReadFile(dir / "crc.err"));
    }
    if (start != hex.start || length != hex.length) {
        char text[128];
        std::snprintf(text, sizeof text, "loader range 0x%08X+0x%X, expected 0x%08X+0x%X", start,
                      length, hex.start, hex.length);
        return fail(text);
    }
    // Every request ends in a reply or runs out of sends: version 30 x 200 ms,
    // erase and CRC 3 x 5 s, each chunk 3 x 500 ms; then the 1 s stop of the
    // worker, and room for a loaded machine.
    const std::size_t chunks = Chunks(o, dir, hexPath);
    const auto bound = 6s + 15s + 15s + chunks * 1500ms + 1s + 20s;

    std::vector<std::string> simArgs{o.sim, "--udp", "127.0.0.1:0", "--dump",
                                     (dir / "flash.bin").string()};
    simArgs.insert(simArgs.end(), faults.args.begin(), faults.args.end());
    Child sim(simArgs, dir / "sim.out", dir / "sim.err");
    std::string port;
    for (int i = 0; i < 400 && port.empty(); ++i) {
        const std::string ready = ReadFile(dir / "sim.out");
        const std::size_t at = ready.find("listening on udp 127.0.0.1:");
        if (at != std::string::npos && ready.find('\n', at) != std::string::npos) {
            port = ready.substr(at + 27, ready.find('\n', at) - at - 27);
        }
        std::this_thread::sleep_for(10ms);
    }
    if (port.empty()) {
        return fail("the simulator did not start: " + ReadFile(dir / "sim.err"));
    }

    const auto began = Clock::now();
    Child cli({o.cli, "--link", "udp:127.0.0.1:" + port, "flash", hexPath.string()},
              dir / "cli.out", dir / "cli.err");
    std::optional<int> rc;
    while (!(rc = cli.Poll())) {
        result.peakRssKiB = std::max(result.peakRssKiB, RssKiB(cli.Pid()));
        if (Clock::now() - began > 2 * bound) {
            cli.Signal(SIGKILL);
            cli.Wait();
            sim.Signal(SIGTERM);
            sim.Wait();
            result = fail("HANG: no end after " +
                          std::to_string(
                              std::chrono::duration_cast<std::chrono::seconds>(2 * bound).count()) +
                          " s; last line '" +
                          (Lines(ReadFile(dir / "cli.out")).empty()
                               ? std::string()
                               : Lines(ReadFile(dir / "cli.out")).back()) +
                          "'");
            result.why += Details(hex, faults, ReadFile(dir / "sim.out"));
            return result;
        }
        std::this_thread::sleep_for(20ms);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    sim.Signal(SIGTERM);
    sim.Wait();
    const std::string simOut = ReadFile(dir / "sim.out");
    const bool corruptions = simOut.find("flash corrupted 0\n") == std::string::npos;

    RunResult classified =
        Classify(Lines(ReadFile(dir / "cli.out")), *rc, hex, ReadFile(dir / "flash.bin"), start,
                 length, corruptions, o.hostile);
    classified.seconds = result.seconds;
    classified.peakRssKiB = result.peakRssKiB;
    if (classified.outcome != BAD &&
        result.seconds > std::chrono::duration<double>(bound).count()) {
        classified.outcome = BAD;
        classified.why = "took " + std::to_string(result.seconds) + " s, past its bound";
    }
    if (classified.outcome == BAD) {
        classified.why += Details(hex, faults, simOut);
    }
    return classified;
}

bool ParseArguments(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--cli") {
            o.cli = next();
        } else if (a == "--sim") {
            o.sim = next();
        } else if (a == "--hostile") {
            o.hostile = true;
        } else if (a == "--seed") {
            o.seed = std::stoull(next());
        } else if (a == "--runs") {
            o.runs = std::stoi(next());
        } else if (a == "--jobs") {
            o.jobs = std::stoi(next());
        } else if (a == "--only") {
            o.only = std::stoi(next());
        } else if (a == "--keep") {
            o.keep = next();
        } else {
            return false;
        }
    }
    return !o.cli.empty() && !o.sim.empty() && o.runs > 0 && o.jobs > 0;
}

}  // namespace
}  // namespace quillon::soak

int main(int argc, char** argv) {
    using namespace quillon::soak;
    Options o;
    if (!ParseArguments(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: quillon_fault_soak --cli PATH --sim PATH [--hostile] [--seed N] "
                     "[--runs N] [--jobs N] [--only RUN] [--keep DIR]\n");
        return 2;
    }
    const fs::path root =
        o.keep.empty() ? fs::temp_directory_path() / ("quillon-soak-" + std::to_string(getpid()))
                       : fs::path(o.keep);
    fs::create_directories(root);

    std::vector<int> runs;
    for (int run = 0; run < o.runs; ++run) {
        if (o.only < 0 || o.only == run) {
            runs.push_back(run);
        }
    }
    std::atomic<std::size_t> nextRun{0};
    std::mutex lock;
    std::map<Outcome, int> counts;
    std::vector<std::pair<int, std::string>> failures;
    double slowest = 0;
    long peakRss = 0;
    const auto began = Clock::now();

    const auto worker = [&] {
        for (std::size_t i; (i = nextRun++) < runs.size();) {
            const int run = runs[i];
            const fs::path dir = root / ("run-" + std::to_string(run));
            fs::create_directories(dir);
            const RunResult r = OneRun(o, run, dir);
            std::lock_guard guard(lock);
            ++counts[r.outcome];
            slowest = std::max(slowest, r.seconds);
            peakRss = std::max(peakRss, r.peakRssKiB);
            if (r.outcome == BAD) {
                failures.emplace_back(run, r.why);
            } else if (o.keep.empty()) {
                fs::remove_all(dir);
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(o.jobs));
    for (int j = 0; j < o.jobs; ++j) {
        threads.emplace_back(worker);
    }
    for (std::thread& t : threads) {
        t.join();
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf(
        "%s soak, seed %llu: %zu runs in %.1f s (slowest %.1f s, peak loader RSS %ld KiB)\n",
        o.hostile ? "hostile-device" : "fault", static_cast<unsigned long long>(o.seed),
        runs.size(), seconds, slowest, peakRss);
    std::printf("  Verificación correcta:             %d\n", counts[VERIFIED]);
    std::printf("  Falla en verificación:             %d\n", counts[VERIFY_FAILED]);
    std::printf("  No se obtuvo respuesta del Tessel: %d\n", counts[NO_REPLY]);
    std::printf("  anything else:                     %d\n", counts[BAD]);
    for (const auto& [run, why] : failures) {
        std::printf("FAIL run %d (repeat: --seed %llu --only %d --keep DIR%s): %s\n", run,
                    static_cast<unsigned long long>(o.seed), run, o.hostile ? " --hostile" : "",
                    why.c_str());
    }
    if (failures.empty() && o.keep.empty()) {
        fs::remove_all(root);
    } else if (!failures.empty()) {
        std::printf("run folders kept in %s\n", root.c_str());
    }
    return failures.empty() ? 0 : 1;
}
