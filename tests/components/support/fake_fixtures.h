// Small builders over FakeDataSet for the framework and Qt tests.
#pragma once

#include <memory>
#include <string>

#include "components/support/fake_dataset.h"

namespace kelpar::testing {

// Rows 1..count with Id = n, Name = "Name<n>" and a memo "Text of <n>".
inline std::unique_ptr<FakeDataSet> MakePeople(int count) {
    auto ds = std::make_unique<FakeDataSet>();
    ds->SetName("People");
    ds->Columns = {{"Id", ftInteger}, {"Name", ftString, 20}, {"Memo", ftMemo}};
    for (int n = 1; n <= count; ++n) {
        const int r = ds->AddRow();
        ds->PutInt(r, 0, n);
        ds->PutString(r, 1, "Name" + std::to_string(n));
        ds->PutBlob(r, 2, "Text of " + std::to_string(n));
    }
    return ds;
}

// A data link that counts what it hears.
class CountingLink : public TDataLink {
public:
    int Activations = 0, Changed = 0, Scrolled = 0, Records = 0, Layouts = 0, EditingChanges = 0;
    int LastScroll = 0;

protected:
    void ActiveChanged() override { ++Activations; }
    void DataSetChanged() override { ++Changed; }
    void DataSetScrolled(int distance) override {
        ++Scrolled;
        LastScroll = distance;
    }
    void RecordChanged(TField*) override { ++Records; }
    void LayoutChanged() override { ++Layouts; }
    void EditingChanged() override { ++EditingChanges; }
};

}  // namespace kelpar::testing
