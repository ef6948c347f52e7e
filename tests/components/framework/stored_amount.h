// A value's bytes as a dataset stores them, and a dataset whose one row
// holds one currency amount in its column "C".
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "components/support/fake_dataset.h"

namespace kelpar::testing {

template <class T>
std::vector<uint8_t> Bytes(T value) {
    std::vector<uint8_t> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// Opens ds on that one row.
inline void OpenOnAmount(FakeDataSet& ds, double amount) {
    ds.Columns = {{"C", ftCurrency}};
    const std::vector<uint8_t> native = Bytes(amount);
    ds.Put(ds.AddRow(), 0, native.data(), native.size());
    ds.Open();
}

}  // namespace kelpar::testing
