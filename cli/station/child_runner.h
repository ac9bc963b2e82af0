#pragma once
// The station's children: one `quillon-cli --json --link URI flash FILE`
// process per device, started from an argument vector. A thread per child
// reads its JSON Lines and its stderr, bounds its time, and reports its end.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/station/station.h"

namespace quillon::cli::station {

struct ChildCommand {
    std::string program;  // this program's own file
    std::string file;     // the HEX file, as the operator named it
    std::string copy;     // the station's pinned copy of its bytes: what the child reads
    std::string sha256;   // of those bytes
    bool ifChanged = false;
    // --record: the URL itself reaches the children through their
    // environment (QUILLON_RECORD_URL), never their argument lists, which
    // every local user can read.
    bool record = false;
    // Passed on to each child's flash as they are.
    std::optional<std::string> unitSerial;
    std::string unitCounter;
    std::optional<std::string> batch;
    // The fixtures' names, by the link that reaches each.
    std::map<std::string, std::string> fixtures;
    double timeoutSeconds = 600;
    double graceSeconds = STOP_GRACE_SECONDS;
};

// The child's argument vector, the program first.
std::vector<std::string> ChildArguments(const ChildCommand& command, const DeviceTag& device,
                                        const std::string& attemptId);

class ChildRunner : public FlashRunner {
  public:
    explicit ChildRunner(ChildCommand command) : m_command(std::move(command)) {}
    std::unique_ptr<FlashRun> Start(int id, const DeviceTag& device, const std::string& attemptId,
                                    RunSink& sink) override;

  private:
    ChildCommand m_command;
};

}  // namespace quillon::cli::station
