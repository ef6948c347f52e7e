// A restructure in a child process that waits once at a step the test
// names, so that the test can kill it or act beside it there.
#pragma once

#include <string>
#include <utility>

#include "engine/core/restructure/restructure_files.h"
#include "support/child_process.h"

namespace kelpar::testing {

// Waits once ('k' sent, then a byte awaited) at the restructure step named,
// or with "progress" once half the records are copied. Set up before the
// restructure; the step hook stays set until the test clears it.
class TStepWaiter {
public:
    TStepWaiter(Channel& channel, std::string target) : channel_(channel), target_(std::move(target)) {
        SetRestructureStepHook([this](const std::string& step) {
            if (step == target_) Wait();
        });
    }
    TStepWaiter(const TStepWaiter&) = delete;
    TStepWaiter& operator=(const TStepWaiter&) = delete;

    // For the restructure's progress hook.
    void Progress(int16_t percent) {
        if (target_ == "progress" && percent >= 50) Wait();
    }

private:
    void Wait() {
        if (waited_) return;
        waited_ = true;
        channel_.Send('k');
        channel_.Receive();
    }

    Channel& channel_;
    const std::string target_;
    bool waited_ = false;
};

}  // namespace kelpar::testing
