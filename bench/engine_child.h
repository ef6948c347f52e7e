// One measured step of a benchmark in a forked process with an engine of
// its own, so that every step starts as a fresh program would: nothing
// cached, every table opened for the first time. The figures the step
// returns come back through a pipe, with the child's peak memory; a step
// that fails ends the benchmark program.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "engine/core/directory/data_directory.h"
#include "engine/core/session/engine_state.h"
#include "engine/library/base/errors.h"

namespace kelpar::bench {

inline double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <size_t N>
struct TChildFigures {
    std::array<double, N> Values{};
    long MaxRssKb = 0;
};

// Runs body on a data directory of folder in a child with a fresh engine.
template <size_t N>
TChildFigures<N> RunInEngineChild(const std::string& folder,
                                  const std::function<std::array<double, N>(TDataDirectory&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        int code = 0;
        try {
            StartEngine();
            const std::array<double, N> values = body(*GetCurrentSession()->OpenDataDirectory("Bench", folder));
            if (::write(fds[1], values.data(), sizeof values) != static_cast<ssize_t>(sizeof values)) code = 2;
            StopEngine();
        } catch (const EKELPAREngineError& e) {
            std::fprintf(stderr, "engine error %u: %s\n", e.ErrorCode, e.what());
            code = 1;
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    TChildFigures<N> figures;
    const auto bytes = static_cast<ssize_t>(sizeof figures.Values);
    const bool got = ::read(fds[0], figures.Values.data(), sizeof figures.Values) == bytes;
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got) {
        std::fprintf(stderr, "a measured step failed\n");
        std::exit(1);
    }
    figures.MaxRssKb = usage.ru_maxrss;
    return figures;
}

}  // namespace kelpar::bench
