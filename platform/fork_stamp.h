// The fork generation (system.h) of the process that made an object, or that
// last renewed the stamp: Inherited tells, with one memory read, whether this
// process was forked from that one since, so that a forked child can tell
// the objects it found in its parent's memory from those it made.
#pragma once

#include <cstdint>

#include "platform/system.h"

namespace kelpar::os {

class ForkStamp {
public:
    bool Inherited() const { return generation_ != ForkGeneration(); }
    void Renew() { generation_ = ForkGeneration(); }

private:
    uint32_t generation_ = ForkGeneration();
};

}  // namespace kelpar::os
