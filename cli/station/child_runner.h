#pragma once
// The station's children: one `quillon-cli --json --link URI flash FILE`
// process per device, started from an argument vector. A thread per child
// reads its JSON Lines and its stderr, bounds its time, and reports its end.

#include <optional>
#include <string>
#include <vector>

#include "cli/station/station.h"

namespace quillon::cli::station {

struct ChildCommand {
    std::string program;  // this program's own file
    std::string file;     // the HEX file
    bool ifChanged = false;
    std::optional<std::string> record;  // --record; an empty text: without a URL
    double timeoutSeconds = 600;
};

// The child's argument vector, the program first.
std::vector<std::string> ChildArguments(const ChildCommand& command, const DeviceTag& device);

class ChildRunner : public FlashRunner {
  public:
    explicit ChildRunner(ChildCommand command) : m_command(std::move(command)) {}
    std::unique_ptr<FlashRun> Start(int id, const DeviceTag& device, RunSink& sink) override;

  private:
    ChildCommand m_command;
};

}  // namespace quillon::cli::station
