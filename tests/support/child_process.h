// A forked child process for tests of behaviour between processes. The child
// runs a function and exits with its result; parent and child pass single
// bytes to step through a scenario together. A child may be made by any of
// the ways a program can fork (MakeChild), the fork handlers run or not.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace kelpar::testing {

class Channel {
public:
    Channel(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
    bool Send(char c) { return ::write(write_fd_, &c, 1) == 1; }
    // The next byte; 0 when the other side has gone.
    char Receive() {
        char c = 0;
        while (true) {
            const ssize_t n = ::read(read_fd_, &c, 1);
            if (n == 1) return c;
            if (n == 0) return 0;
        }
    }

private:
    int read_fd_;
    int write_fd_;
};

// How a child is made: fork runs the pthread_atfork handlers; _Fork and
// the bare system call run none of them.
enum class MakeChild { Fork, UnhandledFork, ForkSystemCall };

inline pid_t MakeChildProcess(MakeChild how) {
    switch (how) {
        case MakeChild::UnhandledFork: return ::_Fork();
        case MakeChild::ForkSystemCall: return static_cast<pid_t>(::syscall(SYS_fork));
        case MakeChild::Fork: break;
    }
    return ::fork();
}

inline const char* NameOf(MakeChild how) {
    switch (how) {
        case MakeChild::UnhandledFork: return "_Fork";
        case MakeChild::ForkSystemCall: return "the fork system call";
        case MakeChild::Fork: break;
    }
    return "fork";
}

class ChildProcess {
public:
    // Forks; the child runs body and exits with its result (99 for an exception).
    explicit ChildProcess(const std::function<int(Channel&)>& body, MakeChild how = MakeChild::Fork) {
        int to_child[2], to_parent[2];
        if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) std::abort();
        pid_ = MakeChildProcess(how);
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            Channel channel(to_child[0], to_parent[1]);
            int code = 99;
            try {
                code = body(channel);
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        read_fd_ = to_parent[0];
        write_fd_ = to_child[1];
    }

    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        ::close(read_fd_);
        ::close(write_fd_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Send(char c) { return Channel(read_fd_, write_fd_).Send(c); }
    char Receive() { return Channel(read_fd_, write_fd_).Receive(); }

    // The child's exit code; -1 when it was killed.
    int Wait() {
        if (pid_ <= 0) return exit_code_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
        }
        pid_ = 0;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

    void Kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        Wait();
    }

    // Waits until the child stops (SIGSTOP, as a pausing fault raises);
    // false when it ended instead.
    bool WaitStopped() {
        if (pid_ <= 0) return false;
        int status = 0;
        while (::waitpid(pid_, &status, WUNTRACED) < 0) {
        }
        if (WIFSTOPPED(status)) return true;
        pid_ = 0;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    void Continue() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

private:
    pid_t pid_ = 0;
    int read_fd_ = -1;
    int write_fd_ = -1;
    int exit_code_ = -1;
};

// Runs body in a child and returns its exit code.
inline int RunInChild(const std::function<int()>& body, MakeChild how = MakeChild::Fork) {
    ChildProcess child([&](Channel&) { return body(); }, how);
    return child.Wait();
}

}  // namespace kelpar::testing
