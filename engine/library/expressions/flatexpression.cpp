#include "engine/library/expressions/flatexpression.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kelpar {

namespace {

using L = FlatExpressionLayout;

// Name bytes sent: a name never exceeds the 255 characters of its field.
size_t NameLength(const TExpToken& t) { return std::min(t.ColumnName.size(), kTokenNameLength); }

// Value bytes sent; a negative DataSize sends none.
int32_t ValueLength(const TExpToken& t) { return std::max(t.DataSize, 0); }

int64_t RecordSize(const TExpToken& t) {
    return L::kFixedRecordSize + static_cast<int64_t>(t.Text.size()) +
           static_cast<int64_t>(NameLength(t)) + ValueLength(t);
}

class RecordWriter {
public:
    RecordWriter(uint8_t* buffer, TExpToken& node) : buffer_(buffer), node_(node) {}

    void Bytes(const void* data, size_t n) {
        PutInt32(static_cast<int32_t>(n));
        if (n) std::memcpy(buffer_ + node_.FlatPosition, data, n);
        node_.FlatPosition += static_cast<int32_t>(n);
    }
    void Byte(uint8_t v) { Bytes(&v, 1); }
    void Int16(int16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)};
        Bytes(b, sizeof b);
    }
    void Int32(int32_t v) {
        uint8_t b[4];
        Encode32(v, b);
        Bytes(b, sizeof b);
    }
    // The first n bytes of the value; bytes past its buffer are sent as zero
    // (the record buffer is zero-filled).
    void Value(int32_t n) {
        PutInt32(n);
        const size_t have = std::min(static_cast<size_t>(n), node_.Value.size());
        if (have) std::memcpy(buffer_ + node_.FlatPosition, node_.Value.data(), have);
        node_.FlatPosition += n;
    }

private:
    static void Encode32(int32_t v, uint8_t* b) {
        const uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
    }
    void PutInt32(int32_t v) {
        Encode32(v, buffer_ + node_.FlatPosition);
        node_.FlatPosition += L::kLengthSize;
    }

    uint8_t* buffer_;
    TExpToken& node_;
};

void WriteRecord(uint8_t* buffer, TExpToken& t) {
    RecordWriter w(buffer, t);
    w.Bytes(t.Text.data(), t.Text.size());
    w.Byte(static_cast<uint8_t>(t.TokenClass));
    w.Byte(static_cast<uint8_t>(t.Operator));
    w.Byte(t.OptimizeLevel);
    w.Bytes(t.ColumnName.data(), NameLength(t));
    w.Int16(t.FieldNo);
    w.Int32(ValueLength(t));
    w.Value(ValueLength(t));
    w.Byte(t.IsNull ? 1 : 0);
    w.Int32(t.PrefixLength);
    w.Byte(t.CaseInsensitive ? 1 : 0);
    w.Byte(t.DataType);
    w.Byte(t.SubType);
    w.Byte(t.Scale);
    w.Int32(t.Left ? t.LeftOffset : 0);
    w.Int32(t.Right ? t.RightOffset : 0);
    w.Int32(t.Third ? t.ThirdOffset : 0);
}

}  // namespace

int32_t FlattenExpression(TExpToken* root, std::vector<uint8_t>& buffer) {
    if (!root) return 0;

    // Layout: walking in pre-order, each record begins where the previous
    // one ended; the parent learns its operand's offset as it is placed.
    struct Pending {
        TExpToken* node;
        int32_t* offsetInParent;
    };
    std::vector<Pending> pending{{root, nullptr}};
    std::vector<TExpToken*> nodes;
    int64_t next = 0;
    while (!pending.empty()) {
        const Pending p = pending.back();
        pending.pop_back();
        TExpToken& t = *p.node;
        const int64_t end = next + RecordSize(t);
        // Offsets and lengths of the form are 32-bit.
        if (end > INT32_MAX) throw std::bad_alloc();
        t.FlatPosition = static_cast<int32_t>(next);
        if (p.offsetInParent) *p.offsetInParent = t.FlatPosition;
        t.LeftOffset = t.RightOffset = t.ThirdOffset = 0;
        nodes.push_back(&t);
        next = end;
        if (t.Third) pending.push_back({t.Third, &t.ThirdOffset});
        if (t.Right) pending.push_back({t.Right, &t.RightOffset});
        if (t.Left) pending.push_back({t.Left, &t.LeftOffset});
    }

    std::vector<uint8_t> flat(static_cast<size_t>(next), 0);
    for (TExpToken* t : nodes) WriteRecord(flat.data(), *t);
    buffer.swap(flat);
    return static_cast<int32_t>(next);
}

}  // namespace kelpar
