/*
 * Starts and ends the child processes of the tests. Process forks and execs a program into a
 * process group of its own, with its output in a log file, and owns the pid. Moving hands the pid
 * over and leaves -1 behind, and assignment and destruction end the old child through terminate().
 * runCommand instead runs a command to the end and collects its output through a pipe.
 */
#include "support/process/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

namespace plumo::test {
namespace {

// The pointers point into argv's strings, so argv must outlive the result; the trailing null ends
// the list for execvp.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& logFile) {
    auto args = cArgs(argv);
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0)
            ::dup2(null, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Process::~Process() {
    terminate();
}

// waitpid returns 0 only while the child lives; once it has been reaped here, later calls fail and
// report false.
bool Process::running() const {
    if (pid_ <= 0)
        return false;
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

void Process::signal(int signal) {
    if (pid_ > 0)
        ::kill(pid_, signal);
}

void Process::kill() {
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void Process::terminate() {
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGCONT);  // a stopped process would not see the SIGTERM
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // Up to 100 checks, 20 ms apart (about two seconds), come before SIGKILL; a child already
    // reaped by running() makes waitpid fail and ends the loop at once.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int runCommand(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    auto args = cArgs(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output)
        *output = text;
    // A child ended by a signal gives -1, as does a failed pipe; a failed exec shows as 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace plumo::test
