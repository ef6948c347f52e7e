// A FIFO made for a test, with a watchdog: when the test's body has not
// finished within the time-out, the watchdog opens the FIFO's writing end,
// so a reader blocked opening it goes on and the test fails instead of
// hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kelpar::testing {

class FifoWatchdog {
public:
    FifoWatchdog(std::string path, std::chrono::seconds timeout) : path_(std::move(path)), timeout_(timeout) {
        if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_);
        thread_ = std::thread([this] { Run(); });
    }
    ~FifoWatchdog() { Finish(); }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // Stops the watchdog; true when it had to release a blocked reader.
    bool Finish() {
        {
            std::lock_guard g(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    void Run() {
        std::unique_lock g(mutex_);
        if (changed_.wait_for(g, timeout_, [this] { return done_; })) return;
        fired_ = true;
        // Keeps trying until the body finished: a reader may be about to
        // block on the open.
        while (!done_) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            changed_.wait_for(g, std::chrono::milliseconds(50), [this] { return done_; });
        }
    }

    std::string path_;
    std::chrono::seconds timeout_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace kelpar::testing
