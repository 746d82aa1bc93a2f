#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace plumo::test {

// A child process started for a test; killed and reaped on destruction.
class Process {
  public:
    Process() = default;
    // Starts `argv[0]` (looked up on PATH) with the given arguments; output goes to `logFile`.
    Process(const std::vector<std::string>& argv, const std::string& logFile);
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running() const;
    void terminate();
    // Sends `signal` to the process alone (SIGSTOP, SIGCONT, SIGKILL...).
    void signal(int signal);
    // Kills it with SIGKILL and reaps it.
    void kill();

  private:
    pid_t pid_ = -1;
};

// Runs a command to completion; returns its exit status and fills `output` with
// what it printed.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace plumo::test
