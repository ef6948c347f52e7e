// The change-check lock of a read never outlives the public call that took
// it: after every call, however it ended (a filter or a computed column
// raising on the way), another process finds no lock byte held on the
// table's three files; and a computed column evaluated during a strict read
// sees the lock held for the whole read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "editing_fixture.h"
#include "engine/core/session/data_session.h"
#include "engine/core/support/lock_probe.h"
#include "engine/library/base/errors.h"
#include "platform/manual_services.h"
#include "support/child_process.h"

namespace kelpar::testing {
namespace {

// Locks of opens (exclusive and shared) lie at 2^32 and above; every lock
// byte of the formats lies below.
constexpr int64_t kLockBytesEnd = INT64_C(0x100000000);

// Raises while armed: a callback filter and a computed column.
struct TFault {
    bool armed = false;
};

bool FaultyFilter(void* user_data, TDataCursor&, const uint8_t*, int32_t) {
    if (static_cast<TFault*>(user_data)->armed) throw EKELPAREngineError(KELPAR_INVALIDFILTER);
    return true;
}

enum class TFaultKind { None, Filter, Computed };

struct TReadCall {
    const char* name;
    std::function<void(TDataCursor& c, TDataCursor& other)> run;
};

class ReadLockTest : public EditingFixture {
protected:
    void SetUp() override {
        EditingFixture::SetUp();
        MakeStock("stock", true);
        TDataCursor& writer = Open();
        for (int i = 0; i < 40; ++i) {
            std::vector<uint8_t> image = Image(writer, {Code(i), "n" + std::to_string(i % 7), i});
            writer.AppendRecord(image.data(), true);
        }
    }

    static std::string Code(int i) { return "C" + std::to_string(100 + i); }
    std::string File(const char* extension) const { return Folder() + "stock" + extension; }

    // A cursor with a computed column behind the stored fields and an
    // active callback filter, each raising while its fault is armed.
    TDataCursor& OpenReader(TFault& filter_fault, TFault& compute_fault, std::function<void()> on_compute = {}) {
        TDataCursor& c = Open();
        std::vector<TFieldDesc> fields = c.FieldDescs();
        TFieldDesc computed = fields[kQtyField - 1];
        computed.FieldNo = static_cast<int16_t>(fields.size() + 1);
        computed.FieldName = "Extra";
        computed.Computed = 1;
        computed.Offset = c.RecordSize();
        fields.push_back(computed);
        c.SetFieldDefs(fields, static_cast<uint16_t>(c.RecordSize() + computed.StoredSize + 1));
        c.SetCalcFieldsEvaluator([&compute_fault, on_compute](TDataCursor&, uint8_t*) {
            if (on_compute) on_compute();
            if (compute_fault.armed) throw EKELPAREngineError(KELPAR_INVALIDFILTER);
        });
        TFilter* filter = c.AddFilter(&filter_fault, "", nullptr, false, &FaultyFilter, false, false);
        c.ActivateFilter(filter);
        return c;
    }

    // Another cursor of the table changes a record, so the reader's next
    // change check rebuilds its view.
    void ChangeElsewhere(TDataCursor& other, int32_t qty) {
        other.SetToBegin();
        std::vector<uint8_t> image(other.RecordSize());
        ASSERT_EQ(other.GetNextRecord(image.data()), 0);
        ASSERT_EQ(other.GetCurRecord(image.data(), true), 0);
        Put(other, image, {Row(other, image.data()).code, "changed", qty});
        other.ModifyRecord(image.data(), true, true);
    }

    // A lock left held would make the other cursor's writes wait through
    // every retry: here they do not sleep.
    os::ManualServices services_;
    os::ScopedServices scoped_services_{services_};

    static std::vector<TReadCall> ReadCalls();
};

std::vector<TReadCall> ReadLockTest::ReadCalls() {
    auto buffer = [](TDataCursor& c) { return std::vector<uint8_t>(c.RecordSize()); };
    return {
        {"GoToFirst", [](TDataCursor& c, TDataCursor&) { c.GoToFirst(); }},
        {"GoToLast", [](TDataCursor& c, TDataCursor&) { c.GoToLast(); }},
        {"Skip", [](TDataCursor& c, TDataCursor&) { c.Skip(3); }},
        {"SetToBegin", [](TDataCursor& c, TDataCursor&) { c.SetToBegin(); }},
        {"SetToEnd", [](TDataCursor& c, TDataCursor&) { c.SetToEnd(); }},
        {"GetNextRecord", [=](TDataCursor& c, TDataCursor&) { c.GetNextRecord(buffer(c).data()); }},
        {"GetPriorRecord", [=](TDataCursor& c, TDataCursor&) { c.GetPriorRecord(buffer(c).data()); }},
        {"GetCurRecord", [=](TDataCursor& c, TDataCursor&) { c.GetCurRecord(buffer(c).data(), false); }},
        {"GetCurRecordLocked",
         [](TDataCursor& c, TDataCursor&) {
             const int32_t n = c.PhysicalRecordNo();
             struct TUnlock {
                 TDataCursor& c;
                 int32_t n;
                 ~TUnlock() {
                     if (n > 0 && c.Table()->IsRecordMarked(n)) c.WriteUnlockRecord(n);
                 }
             } unlock{c, n};
             c.GetCurRecord(nullptr, true);
         }},
        {"CloneCurRecord", [=](TDataCursor& c, TDataCursor&) { c.CloneCurRecord(buffer(c).data()); }},
        {"CloneCursor", [](TDataCursor& c, TDataCursor&) { c.CloneCursor(); }},
        {"OpenBlob",
         [](TDataCursor& c, TDataCursor&) {
             std::vector<uint8_t> image(c.GetRecordImage(), c.GetRecordImage() + c.RecordSize());
             if (c.OpenBlob(kNotesField, image.data(), 1, false, true) == 0) c.FreeBlob(kNotesField, image.data(), false, true);
         }},
        {"SearchKey",
         [](TDataCursor& c, TDataCursor&) {
             std::vector<uint8_t> image = Image(c, {"C117", "", 0});
             TKeyBuffer key{};
             c.BuildKey(image.data(), key.data(), image.data());
             c.SearchKey(key.data(), true, false);
         }},
        {"Find",
         [=](TDataCursor& c, TDataCursor&) {
             std::vector<uint8_t> image = Image(c, {"C121", "", 0});
             c.Find(false, image.data(), 1, true, 0, buffer(c).data());
         }},
        {"SetToBookmark",
         [](TDataCursor& c, TDataCursor&) {
             std::vector<uint8_t> bookmark(c.GetKeyLength());
             c.GetBookmark(bookmark);
             c.SetToBookmark(bookmark);
         }},
        {"SetToRecBuf", [](TDataCursor& c, TDataCursor& other) { c.SetToRecBuf(other); }},
        {"SetToRecNo", [](TDataCursor& c, TDataCursor&) { c.SetToRecNo(5); }},
        {"Refresh", [](TDataCursor& c, TDataCursor&) { c.Refresh(); }},
        {"Resync", [](TDataCursor& c, TDataCursor&) { c.Resync(); }},
        {"SetRange",
         [](TDataCursor& c, TDataCursor&) {
             std::vector<uint8_t> low = Image(c, {"C110", "", 0});
             std::vector<uint8_t> high = Image(c, {"C130", "", 0});
             c.SetRange(false, low.data(), 1, high.data(), 1);
         }},
        {"ResetRange", [](TDataCursor& c, TDataCursor&) { c.ResetRange(); }},
        {"SwitchIndex",
         [](TDataCursor& c, TDataCursor&) {
             c.SwitchIndex(1);
             c.SwitchIndex(0);
         }},
        {"SetIndexName",
         [](TDataCursor& c, TDataCursor&) {
             c.SetIndexName("ByQty");
             c.SetIndexName("");
         }},
        {"LockRecord",
         [](TDataCursor& c, TDataCursor&) {
             const int32_t n = c.PhysicalRecordNo();
             c.LockRecord(0);
             c.WriteUnlockRecord(n);
         }},
        {"FilterToggle",
         [](TDataCursor& c, TDataCursor&) {
             TFilter* filter = c.FilterAt(0);
             c.DeactivateFilter(filter);
             c.ActivateFilter(filter);
         }},
    };
}

TEST_F(ReadLockTest, NoLockByteIsLeftHeldAfterAnyReadOrNavigation) {
    // The prober runs in a process of its own and answers for all three
    // files at once: 'y' when no lock byte is held.
    const std::vector<std::string> files = {File(".DAT"), File(".IDX"), File(".BLB")};
    ChildProcess prober([&](Channel& channel) {
        while (channel.Receive() == 'p') {
            bool free = true;
            for (const std::string& file : files) free = free && LockProbe(file).HeldAt(0, kLockBytesEnd) == -1;
            channel.Send(free ? 'y' : 'n');
        }
        return 0;
    });
    auto all_free = [&] {
        prober.Send('p');
        return prober.Receive() == 'y';
    };

    TFault filter_fault;
    TFault compute_fault;
    TDataCursor& c = OpenReader(filter_fault, compute_fault);
    TDataCursor& other = Open();
    ASSERT_TRUE(other.GoToFirst());
    int32_t qty = 1000;
    for (const bool strict : {true, false}) {
        session_->SetStrictChangeDetection(strict);
        for (const TFaultKind kind : {TFaultKind::None, TFaultKind::Filter, TFaultKind::Computed}) {
            int raised_calls = 0;
            for (const TReadCall& call : ReadCalls()) {
                SCOPED_TRACE(std::string(call.name) + (strict ? " strict" : " lenient") + " fault " +
                             std::to_string(static_cast<int>(kind)));
                filter_fault.armed = compute_fault.armed = false;
                c.SetToBegin();
                c.Skip(4);
                ChangeElsewhere(other, ++qty);
                // Without strict detection the lock is taken on a cache miss.
                c.DiscardTableBuffers();
                // The filter raises in the rebuild after the change; the
                // computed column whenever a record is read.
                filter_fault.armed = kind == TFaultKind::Filter;
                compute_fault.armed = kind == TFaultKind::Computed;
                bool raised = false;
                try {
                    call.run(c, other);
                } catch (const EKELPAREngineError&) {
                    raised = true;
                }
                filter_fault.armed = compute_fault.armed = false;
                EXPECT_TRUE(kind != TFaultKind::None || !raised);
                raised_calls += raised ? 1 : 0;
                EXPECT_FALSE(c.Table()->ReadLockB());
                EXPECT_TRUE(all_free());
            }
            // The faults did strike: the filter in every call (each one
            // checks for the change first), the computed column in the
            // calls that read a record.
            if (kind == TFaultKind::Filter) {
                EXPECT_EQ(raised_calls, static_cast<int>(ReadCalls().size()));
            } else if (kind == TFaultKind::Computed) {
                EXPECT_GE(raised_calls, 8);
            }
        }
    }
    prober.Send('q');
    EXPECT_EQ(prober.Wait(), 0);
}

TEST_F(ReadLockTest, AComputedColumnSeesTheLockHeldThroughoutAStrictRead) {
    session_->SetStrictChangeDetection(true);
    TFault no_fault;
    int computed = 0;
    int unlocked = 0;
    TDataCursor* reader = nullptr;
    TDataCursor& c = OpenReader(no_fault, no_fault, [&] {
        ++computed;
        if (reader != nullptr && !reader->Table()->ReadLockB()) ++unlocked;
    });
    reader = &c;
    std::vector<uint8_t> image(c.RecordSize());
    c.SetToBegin();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(c.GetNextRecord(image.data()), 0);
    ASSERT_EQ(c.GetPriorRecord(image.data()), 0);
    ASSERT_EQ(c.GetCurRecord(image.data(), false), 0);
    c.SetToEnd();
    ASSERT_EQ(c.GetPriorRecord(image.data()), 0);
    EXPECT_GT(computed, 0);
    EXPECT_EQ(unlocked, 0);
    EXPECT_FALSE(c.Table()->ReadLockB());
}

}  // namespace
}  // namespace kelpar::testing
