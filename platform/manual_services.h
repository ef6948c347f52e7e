// Services for tests: a clock that moves only when something sleeps, sleeps
// that return at once, and random numbers taken from a script.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "platform/system.h"

namespace kelpar::os {

class ManualServices : public SystemServices {
public:
    uint32_t TickCount() override { return Now; }

    void Sleep(uint32_t milliseconds) override {
        ++SleepCalls;
        SleptMilliseconds += milliseconds;
        SleptMicroseconds += uint64_t{milliseconds} * 1000;
        Now += milliseconds;
        if (OnSleep) OnSleep();
    }

    // Counted with the other sleeps; the clock moves by whole milliseconds
    // as the short sleeps add up.
    void SleepMicroseconds(uint32_t microseconds) override {
        ++SleepCalls;
        SleptMicroseconds += microseconds;
        fraction_ += microseconds;
        Now += fraction_ / 1000;
        fraction_ %= 1000;
        if (OnSleep) OnSleep();
    }

    void Randomize(uint32_t seed) override { state_ = seed; }

    // The scripted values first (each taken modulo range), then a fixed sequence.
    uint32_t Random(uint32_t range) override {
        if (range == 0) return 0;
        uint32_t value;
        if (!RandomValues.empty()) {
            value = RandomValues.front();
            RandomValues.pop_front();
        } else {
            state_ = state_ * 1664525u + 1013904223u;
            value = state_ >> 8;
        }
        return value % range;
    }

    double LocalDateTime() override { return DateTime; }

    uint32_t Now = 0;
    // The local date and time LocalDateTime reports (days since 30 December 1899).
    double DateTime = 0;
    uint32_t SleepCalls = 0;
    // Whole-millisecond sleeps only.
    uint64_t SleptMilliseconds = 0;
    // Every sleep.
    uint64_t SleptMicroseconds = 0;
    std::deque<uint32_t> RandomValues;
    // Called after each sleep, so a test can change the world between retries.
    std::function<void()> OnSleep;

private:
    uint32_t state_ = 1;
    uint32_t fraction_ = 0;
};

}  // namespace kelpar::os
