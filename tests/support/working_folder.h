// The working folder of the test process, put back when the test leaves.
#pragma once

#include <filesystem>
#include <string>

namespace kelpar::testing {

class WorkingFolder {
public:
    WorkingFolder() : saved_(std::filesystem::current_path()) {}
    ~WorkingFolder() { std::filesystem::current_path(saved_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    static void Change(const std::string& folder) { std::filesystem::current_path(folder); }

private:
    std::filesystem::path saved_;
};

}  // namespace kelpar::testing
