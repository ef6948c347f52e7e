// What the benchmark programs share: sizes from the environment, so a quick
// run can be asked for, and a scratch folder removed when the program ends.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kelpar::bench {

// CPU time of the process so far, in seconds: other work on the machine
// slows the wall clock but not this.
inline double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The positive count the environment variable holds, else fallback.
inline long EnvCount(const char* name, long fallback) {
    const char* text = std::getenv(name);
    const long value = text != nullptr ? std::atol(text) : 0;
    return value > 0 ? value : fallback;
}

// A new folder under the temporary directory, named prefix-XXXXXX, made on
// first use and removed with everything in it when the program ends.
inline const std::string& ScratchFolder(const char* prefix) {
    static struct Made {
        std::string path;
        explicit Made(const char* p) {
            std::string pattern = (std::filesystem::temp_directory_path() / (std::string(p) + "-XXXXXX")).string();
            if (!::mkdtemp(pattern.data())) std::abort();
            path = pattern;
        }
        ~Made() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } made(prefix);
    return made.path;
}

}  // namespace kelpar::bench
