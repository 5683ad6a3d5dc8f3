// A host program run as a process of its own: its stdout and stderr read
// back, its stdin a pipe, a pseudo-terminal or /dev/null.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace programs {

class Process {
public:
    enum class Input { Null, Pipe, Terminal };

    Process(const std::vector<std::string>& args, Input input = Input::Null, const std::string& cwd = {}) {
        int out[2], err[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        int terminal = -1;
        if (input == Input::Pipe && ::pipe2(in, O_CLOEXEC) != 0) return;
        if (input == Input::Terminal && ::openpty(&terminal_, &terminal, nullptr, nullptr, nullptr) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            int source = input == Input::Pipe ? in[0] : input == Input::Terminal ? terminal : ::open("/dev/null", O_RDONLY);
            ::dup2(source, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (input == Input::Terminal) {
                ::setsid();
                ::ioctl(0, TIOCSCTTY, 0);
            }
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (in[0] >= 0) ::close(in[0]);
        in_ = in[1];
        if (terminal >= 0) ::close(terminal);
    }
    ~Process() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        for (int fd : {out_, err_, in_, terminal_})
            if (fd >= 0) ::close(fd);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads both outputs to their end and the exit status; -1 when killed by a signal.
    int Wait() {
        Drain(-1);
        if (pid_ > 0 && !exited_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }

    // Waits (up to a generous real-time guard) until stdout holds `text`
    // after `from`; the offset just past it, or npos.
    size_t WaitForOutput(const std::string& text, size_t from = 0, int guardMs = 60000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
        for (;;) {
            const size_t at = out.find(text, from);
            if (at != std::string::npos) return at + text.size();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Drain(int(left.count()))) return std::string::npos;
        }
    }

    void Send(const std::string& text) {
        const int fd = terminal_ >= 0 ? terminal_ : in_;
        if (fd >= 0 && ::write(fd, text.data(), text.size()) != ssize_t(text.size())) return;
    }
    void CloseInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void Signal(int signal) {
        if (pid_ > 0 && !exited_) ::kill(pid_, signal);
    }
    bool Started() const { return pid_ > 0; }

    std::string out, err;

private:
    // One round of reading what is there (waiting up to `ms`, -1 until both
    // outputs end). False when nothing more can come.
    bool Drain(int ms) {
        for (;;) {
            pollfd fds[3];
            int n = 0;
            if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
            if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
            // A terminal echoes into its master and is read back as output.
            if (terminal_ >= 0) fds[n++] = {terminal_, POLLIN, 0};
            if (n == 0 || (n == 1 && terminal_ >= 0 && out_ < 0 && err_ < 0)) return false;
            const int ready = ::poll(fds, nfds_t(n), ms);
            if (ready <= 0) return ready == 0;
            for (int i = 0; i < n; i++) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buffer[4096];
                const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                int* which = fds[i].fd == out_ ? &out_ : fds[i].fd == err_ ? &err_ : &terminal_;
                if (got <= 0) {
                    if (which != &terminal_) ::close(*which);
                    else {
                        ::close(terminal_);
                    }
                    *which = -1;
                    continue;
                }
                (which == &err_ ? err : which == &out_ ? out : echo).append(buffer, size_t(got));
            }
            if (ms >= 0) return true;
        }
    }

public:
    std::string echo;  // what the terminal showed (with the program's output there)

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, in_ = -1, terminal_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace programs
