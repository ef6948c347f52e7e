#include "engine/library/expressions/exptoken.h"

#include "engine/library/base/utils.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace kelpar {

namespace {

// Byte i of a node's value; bytes past the buffer read as zero, so a
// DataSize larger than the buffer can never read outside it.
uint8_t ValueByte(const TExpToken& t, size_t i) { return i < t.Value.size() ? t.Value[i] : 0; }

}  // namespace

TExpToken::TExpToken() : Value(kTokenValueStep, 0) {}

void TExpToken::Clear() {
    Text.clear();
    TokenClass = TExpTokenClass::None;
    Operator = TExpOperator::None;
    OptimizeLevel = kOptimizeNone;
    JoinMark = 0;
    OnClauseMark = 0;
    ColumnName.clear();
    FieldNo = 0;
    TableName.clear();
    SourceTable = nullptr;
    SubQuery = nullptr;
    // A grown buffer is given back; one of the first size is only zeroed.
    if (Value.size() == static_cast<size_t>(kTokenValueStep)) {
        std::fill(Value.begin(), Value.end(), 0);
    } else {
        std::vector<uint8_t>(kTokenValueStep, 0).swap(Value);
    }
    IsNull = false;
    IsParam = false;
    PrefixLength = 0;
    CaseInsensitive = false;
    DataType = 0;
    SubType = 0;
    DataSize = 0;
    Scale = 0;
    FromLiteral = false;
    LiteralType = 0;
    LiteralSubType = 0;
    LiteralSize = 0;
    LiteralScale = 0;
    Parent = nullptr;
    Left = nullptr;
    Right = nullptr;
    Third = nullptr;
    LeftOffset = 0;
    RightOffset = 0;
    ThirdOffset = 0;
    FlatPosition = 0;
}

void TExpToken::Assign(const TExpToken& source) {
    if (&source == this) return;
    Value = source.Value;  // first: the only step that can fail
    Text = source.Text;
    TokenClass = source.TokenClass;
    Operator = source.Operator;
    OptimizeLevel = source.OptimizeLevel;
    JoinMark = source.JoinMark;
    OnClauseMark = source.OnClauseMark;
    ColumnName = source.ColumnName;
    FieldNo = source.FieldNo;
    TableName = source.TableName;
    SourceTable = source.SourceTable;
    SubQuery = source.SubQuery;
    IsNull = source.IsNull;
    IsParam = source.IsParam;
    PrefixLength = source.PrefixLength;
    CaseInsensitive = source.CaseInsensitive;
    DataType = source.DataType;
    SubType = source.SubType;
    DataSize = source.DataSize;
    Scale = source.Scale;
    FromLiteral = source.FromLiteral;
    LiteralType = source.LiteralType;
    LiteralSubType = source.LiteralSubType;
    LiteralSize = source.LiteralSize;
    LiteralScale = source.LiteralScale;
    Parent = source.Parent;
    Left = source.Left;
    Right = source.Right;
    Third = source.Third;
}

void TExpToken::SetCapacity(int32_t n) {
    if (n <= 0) {
        std::vector<uint8_t>().swap(Value);
        return;
    }
    const int64_t rounded =
        (static_cast<int64_t>(n) + kTokenValueStep - 1) / kTokenValueStep * kTokenValueStep;
    // The capacity is a 32-bit count.
    if (rounded > INT32_MAX) throw std::bad_alloc();
    if (static_cast<int64_t>(Value.size()) >= rounded) return;
    Value.resize(static_cast<size_t>(rounded), 0);
}

void TExpToken::SetDataSize(int32_t n) {
    if (n == DataSize) return;
    SetCapacity(n);
    DataSize = n;
}

bool TokensEqual(const TExpToken& a, const TExpToken& b) {
    if (a.TokenClass != b.TokenClass || a.Operator != b.Operator) return false;
    if (!SameNameText(a.ColumnName, b.ColumnName) || !SameNameText(a.TableName, b.TableName)) return false;
    if (a.IsParam != b.IsParam || a.PrefixLength != b.PrefixLength ||
        a.CaseInsensitive != b.CaseInsensitive || a.DataType != b.DataType ||
        a.SubType != b.SubType || a.DataSize != b.DataSize || a.Scale != b.Scale)
        return false;
    if (a.TokenClass == TExpTokenClass::Constant) {
        if (a.IsNull != b.IsNull) return false;
        const size_t n = a.DataSize > 0 ? static_cast<size_t>(a.DataSize) : 0;
        const size_t inBoth = std::min({n, a.Value.size(), b.Value.size()});
        if (inBoth && std::memcmp(a.Value.data(), b.Value.data(), inBoth) != 0) return false;
        for (size_t i = inBoth; i < n; ++i) {
            if (ValueByte(a, i) != ValueByte(b, i)) return false;
        }
    }
    return true;
}

// ---- pool ----

TExpTokenStack::TExpTokenStack() { tokens_.reserve(256); }

TExpTokenStack::~TExpTokenStack() { FreePooledTokens(); }

TExpToken* TExpTokenStack::Alloc() {
    TExpToken* node = nullptr;
    {
        std::lock_guard<CriticalSection> guard(lock_);
        ++taken_;
        if (!tokens_.empty()) {
            node = tokens_.back();
            tokens_.pop_back();
        } else {
            ++created_;
        }
    }
    // The node belongs to the caller now, so it is made or cleared outside
    // the lock.
    if (node) {
        node->Clear();
        return node;
    }
    try {
        return new TExpToken;
    } catch (...) {
        std::lock_guard<CriticalSection> guard(lock_);
        --taken_;
        --created_;
        throw;
    }
}

void TExpTokenStack::Release(TExpToken*& node) noexcept {
    if (!node) return;
    TExpToken* doomed = nullptr;
    {
        std::lock_guard<CriticalSection> guard(lock_);
        ++returned_;
        try {
            tokens_.push_back(node);
        } catch (const std::bad_alloc&) {
            --created_;
            doomed = node;
        }
    }
    delete doomed;
    node = nullptr;
}

void TExpTokenStack::AllocMany(TExpToken** out, size_t count) {
    size_t reused = 0;
    {
        std::lock_guard<CriticalSection> guard(lock_);
        taken_ += count;
        while (reused < count && !tokens_.empty()) {
            out[reused++] = tokens_.back();
            tokens_.pop_back();
        }
        created_ += count - reused;
    }
    for (size_t i = 0; i < reused; ++i) out[i]->Clear();
    for (size_t i = reused; i < count; ++i) {
        try {
            out[i] = new TExpToken;
        } catch (...) {
            {
                std::lock_guard<CriticalSection> guard(lock_);
                taken_ -= count - i;
                created_ -= count - i;
            }
            ReleaseMany(out, i);
            throw;
        }
    }
}

void TExpTokenStack::ReleaseMany(TExpToken** nodes, size_t count) noexcept {
    std::vector<TExpToken*> doomed;
    {
        std::lock_guard<CriticalSection> guard(lock_);
        for (size_t i = 0; i < count; ++i) {
            if (!nodes[i]) continue;
            ++returned_;
            try {
                tokens_.push_back(nodes[i]);
            } catch (const std::bad_alloc&) {
                --created_;
                // Without room to list it the node is freed below, or now.
                try {
                    doomed.push_back(nodes[i]);
                } catch (const std::bad_alloc&) {
                    delete nodes[i];
                }
            }
            nodes[i] = nullptr;
        }
    }
    for (TExpToken* node : doomed) delete node;
}

void TExpTokenStack::FreePooledTokens() noexcept {
    std::vector<TExpToken*> freed;
    {
        std::lock_guard<CriticalSection> guard(lock_);
        freed.swap(tokens_);
        created_ -= freed.size();
        try {
            tokens_.reserve(256);
        } catch (const std::bad_alloc&) {
        }
    }
    for (auto it = freed.rbegin(); it != freed.rend(); ++it) delete *it;
}

TokenPoolCounts TExpTokenStack::Counts() {
    std::lock_guard<CriticalSection> guard(lock_);
    TokenPoolCounts c;
    c.Taken = taken_;
    c.Returned = returned_;
    c.Created = created_;
    c.Pooled = tokens_.size();
    return c;
}

TExpTokenStack& TokenPool() {
    // Deliberately never destroyed: trees may be released by objects that are
    // themselves destroyed after any static pool would be.
    static TExpTokenStack* const pool = new TExpTokenStack;
    return *pool;
}

void InitializeTokenPool() { TokenPool(); }

void FinalizeTokenPool() noexcept { TokenPool().FreePooledTokens(); }

TExpToken* AllocToken() { return TokenPool().Alloc(); }

void ReleaseToken(TExpToken*& node) noexcept {
    if (!node) return;
    TokenPool().Release(node);
}

void AllocTokens(TExpToken** out, size_t count) {
    if (count) TokenPool().AllocMany(out, count);
}

void ReleaseTokens(TExpToken** nodes, size_t count) noexcept {
    if (count) TokenPool().ReleaseMany(nodes, count);
}

}  // namespace kelpar
