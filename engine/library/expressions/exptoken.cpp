/*
 * Implements expression tree nodes and the pool that recycles them. TExpToken methods reset, copy,
 * size and compare single nodes. TExpTokenStack keeps a locked, last-released-first list of nodes
 * and its counters, and each thread's ThreadSpares caches up to 64 nodes, so that AllocToken,
 * ReleaseToken and the scratch functions work without the lock until the spares must be refilled
 * or spilled. Spares refill from the list in batches of up to 16, send their older half back when
 * full, and return to the list when their thread ends. A mark bit in the spares records which
 * nodes ClearScratch has already partly cleared, so TakeScratchToken can skip clearing them.
 */
#include "engine/library/expressions/exptoken.h"

#include "engine/library/base/utils.h"
#include "platform/fork_guard.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace kelpar {

namespace {

// Byte i of a node's value; bytes past the buffer read as zero, so a
// DataSize larger than the buffer can never read outside it.
uint8_t ValueByte(const TExpToken& t, size_t i) { return i < t.Value.size() ? t.Value[i] : 0; }

}  // namespace

// A new node starts with one zeroed value step of 256 bytes.
TExpToken::TExpToken() : Value(kTokenValueStep, 0) {}

// Alloc and AllocToken call this on every node they hand out, reused or new.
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
        // Swapping with a fresh vector frees the grown storage, which clear or resize alone would
        // keep.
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
    // Assigning a node to itself does nothing.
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

// Rounds up to whole 256-byte steps: n = 300 gives 512, and n = 256 stays 256. The arithmetic is
// done in 64 bits so that an n near INT32_MAX cannot overflow before the check.
void TExpToken::SetCapacity(int32_t n) {
    if (n <= 0) {
        // Swapping with an empty vector releases the storage and leaves zero capacity.
        std::vector<uint8_t>().swap(Value);
        return;
    }
    const int64_t rounded =
        (static_cast<int64_t>(n) + kTokenValueStep - 1) / kTokenValueStep * kTokenValueStep;
    // The capacity is a 32-bit count.
    if (rounded > INT32_MAX) throw std::bad_alloc();
    // The buffer never shrinks; a smaller request does nothing.
    if (static_cast<int64_t>(Value.size()) >= rounded) return;
    Value.resize(static_cast<size_t>(rounded), 0);
}

void TExpToken::SetDataSize(int32_t n) {
    // An unchanged size skips the capacity work; otherwise the buffer grows first, so a positive
    // DataSize never exceeds the capacity.
    if (n == DataSize) return;
    SetCapacity(n);
    DataSize = n;
}

// The cheap field checks come first, and value bytes are compared only for constants.
bool TokensEqual(const TExpToken& a, const TExpToken& b) {
    if (a.TokenClass != b.TokenClass || a.Operator != b.Operator) return false;
    if (!SameNameText(a.ColumnName, b.ColumnName) || !SameNameText(a.TableName, b.TableName)) return false;
    if (a.IsParam != b.IsParam || a.PrefixLength != b.PrefixLength ||
        a.CaseInsensitive != b.CaseInsensitive || a.DataType != b.DataType ||
        a.SubType != b.SubType || a.DataSize != b.DataSize || a.Scale != b.Scale)
        return false;
    if (a.TokenClass == TExpTokenClass::Constant) {
        if (a.IsNull != b.IsNull) return false;
        // A negative DataSize compares no bytes.
        const size_t n = a.DataSize > 0 ? static_cast<size_t>(a.DataSize) : 0;
        // Bytes present in both buffers are compared by one memcmp, and the rest up to DataSize go
        // through ValueByte, which reads missing bytes as zero. With DataSize 300 and buffers of
        // 256 and 512 bytes, memcmp covers 256 bytes, and bytes 256 to 299 of the longer buffer
        // must then be zero.
        const size_t inBoth = std::min({n, a.Value.size(), b.Value.size()});
        if (inBoth && std::memcmp(a.Value.data(), b.Value.data(), inBoth) != 0) return false;
        for (size_t i = inBoth; i < n; ++i) {
            if (ValueByte(a, i) != ValueByte(b, i)) return false;
        }
    }
    return true;
}

// ---- per-thread spares ----

namespace {

constexpr size_t kThreadSpares = 64;  // most spares a thread keeps
constexpr size_t kRefillBatch = 16;   // taken from the pool's list at once
// A spare left by ReturnScratchToken (strings empty, value zero) is marked in
// the low bit of its address.
constexpr uintptr_t kScratchMark = 1;

// The running thread's spares while they are registered; FreePooledTokens uses this to find the
// caller's own spares.
thread_local TExpTokenStack::ThreadSpares* t_current_spares = nullptr;

void Bump(std::atomic<uint64_t>& counter) {
    // Written by its own thread only; others read it under the pool's lock.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

// A fixed array of node addresses used as a stack. Only the owning thread changes entries and
// count, and the counters are atomic so that Counts can read them from another thread under the
// pool lock.
struct TExpTokenStack::ThreadSpares {
    explicit ThreadSpares(TExpTokenStack& owner) noexcept : pool(owner) {
        // Registering under the lock keeps threads_ consistent for Counts and for other threads
        // registering at the same time.
        std::lock_guard<CriticalSection> guard(pool.lock_);
        try {
            pool.threads_.push_back(this);
            usable = true;
            t_current_spares = this;
        } catch (const std::bad_alloc&) {
            usable = false;  // this thread goes straight to the list
        }
    }
    ~ThreadSpares() {
        // A thread that never registered holds no spares.
        if (!usable) return;
        std::lock_guard<CriticalSection> guard(pool.lock_);
        const size_t n = count.load(std::memory_order_relaxed);
        // The spares go back to the list, and the thread's counters are added to the pool's totals
        // so that Counts keeps them after the thread is gone.
        for (size_t i = 0; i < n; ++i) pool.ListLocked(Node(entries[i]));
        count.store(0, std::memory_order_relaxed);
        pool.taken_ += taken.load(std::memory_order_relaxed);
        pool.returned_ += returned.load(std::memory_order_relaxed);
        pool.threads_.erase(std::find(pool.threads_.begin(), pool.threads_.end(), this));
        t_current_spares = nullptr;
    }
    ThreadSpares(const ThreadSpares&) = delete;
    ThreadSpares& operator=(const ThreadSpares&) = delete;

    // Masks off the scratch mark; node addresses are aligned, so that bit is otherwise zero.
    static TExpToken* Node(uintptr_t entry) { return reinterpret_cast<TExpToken*>(entry & ~kScratchMark); }

    // A node for the caller, not cleared; scratch tells whether it was left
    // by ReturnScratchToken.
    TExpToken* Take(bool* scratch = nullptr) {
        // Without registration every node comes from the locked list, already cleared by Alloc.
        if (!usable) return pool.Alloc();
        size_t n = count.load(std::memory_order_relaxed);
        // Refill either stores at least one node or throws, so n is at least 1 afterwards.
        if (n == 0) n = Refill();
        const uintptr_t entry = entries[--n];
        count.store(n, std::memory_order_relaxed);
        Bump(taken);
        if (scratch) *scratch = (entry & kScratchMark) != 0;
        return Node(entry);
    }

    void Give(TExpToken* node, bool scratch) noexcept {
        if (!usable) {
            pool.Release(node);
            return;
        }
        size_t n = count.load(std::memory_order_relaxed);
        // A full stack first sends its older half to the list to make room.
        if (n == kThreadSpares) n = Spill();
        // The mark bit records that ClearScratch has already run on this node.
        entries[n] = reinterpret_cast<uintptr_t>(node) | (scratch ? kScratchMark : 0);
        count.store(n + 1, std::memory_order_relaxed);
        Bump(returned);
    }

    // Up to a batch from the list, the last released on top; a new node when
    // the list is empty. Returns the count.
    size_t Refill() {
        size_t moved = 0;
        {
            std::lock_guard<CriticalSection> guard(pool.lock_);
            moved = std::min(kRefillBatch, pool.tokens_.size());
            // The slots are filled from the top down, so the list's last released node lands in
            // entries[moved - 1] and is taken first, which keeps last-released-first order.
            for (size_t i = moved; i-- > 0;) {
                entries[i] = reinterpret_cast<uintptr_t>(pool.tokens_.back());
                pool.tokens_.pop_back();
            }
            // The node is counted under the lock before it is made, and the count is undone if the
            // allocation throws.
            if (moved == 0) ++pool.created_;
        }
        if (moved == 0) {
            try {
                entries[0] = reinterpret_cast<uintptr_t>(new TExpToken);
            } catch (...) {
                std::lock_guard<CriticalSection> guard(pool.lock_);
                --pool.created_;
                throw;
            }
            moved = 1;
        }
        count.store(moved, std::memory_order_relaxed);
        return moved;
    }

    // The older half back to the list; returns the count left.
    size_t Spill() noexcept {
        // Entries 0 to 31 are the oldest. They go to the list, entries 32 to 63 move down, and
        // count becomes 32. Their scratch marks are dropped, since nodes taken from the list are
        // always cleared whole.
        constexpr size_t half = kThreadSpares / 2;
        {
            std::lock_guard<CriticalSection> guard(pool.lock_);
            for (size_t i = 0; i < half; ++i) pool.ListLocked(Node(entries[i]));
        }
        std::copy(entries + half, entries + kThreadSpares, entries);
        count.store(kThreadSpares - half, std::memory_order_relaxed);
        return kThreadSpares - half;
    }

    TExpTokenStack& pool;
    bool usable = false;
    uintptr_t entries[kThreadSpares] = {};
    std::atomic<size_t> count{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> returned{0};
};

// The caller holds the lock; a node freed here is also removed from the created count.
void TExpTokenStack::ListLocked(TExpToken* node) noexcept {
    try {
        tokens_.push_back(node);
    } catch (const std::bad_alloc&) {
        --created_;
        delete node;
    }
}

// ---- pool ----

TExpTokenStack::TExpTokenStack() { tokens_.reserve(256); }

TExpTokenStack::~TExpTokenStack() { FreePooledTokens(); }

// The counters change under the lock, and the node is cleared or made after the lock is released.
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
        // The allocation failed, so its counts are undone before the exception propagates.
        --taken_;
        --created_;
        throw;
    }
}

// A node that cannot be listed is deleted outside the lock; either way the caller's reference is
// set to null.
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

// The whole batch runs under one lock: nodes are reused from the top of the list first, and only
// the shortfall is newly made.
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
                // Nodes i to count - 1 were counted but never made; the ones already made in
                // out[0..i) are given back before the exception is rethrown.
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
            // Null entries are skipped and are not counted.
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

// The caller's own spares are listed first so that they are freed too, and nodes are deleted from
// the back, last released first.
void TExpTokenStack::FreePooledTokens() noexcept {
    std::vector<TExpToken*> freed;
    {
        std::lock_guard<CriticalSection> guard(lock_);
        // The calling thread's spares go with the list; other threads' stay
        // theirs (they return to the list when their threads end).
        ThreadSpares* own = t_current_spares;
        if (own != nullptr && &own->pool == this) {
            const size_t n = own->count.load(std::memory_order_relaxed);
            for (size_t i = 0; i < n; ++i) ListLocked(ThreadSpares::Node(own->entries[i]));
            own->count.store(0, std::memory_order_relaxed);
        }
        freed.swap(tokens_);
        // Only listed nodes are freed, so the created count drops by their number.
        created_ -= freed.size();
        try {
            // A failed reserve is ignored; the list still works and grows on demand.
            tokens_.reserve(256);
        } catch (const std::bad_alloc&) {
        }
    }
    for (auto it = freed.rbegin(); it != freed.rend(); ++it) delete *it;
}

// Each total is the pool's own counter plus every live thread's. A thread's counters join the
// pool's only when its spares are destroyed, so nothing is counted twice.
TokenPoolCounts TExpTokenStack::Counts() {
    std::lock_guard<CriticalSection> guard(lock_);
    TokenPoolCounts c;
    c.Taken = taken_;
    c.Returned = returned_;
    c.Created = created_;
    c.Pooled = tokens_.size();
    for (const ThreadSpares* t : threads_) {
        c.Taken += t->taken.load(std::memory_order_relaxed);
        c.Returned += t->returned.load(std::memory_order_relaxed);
        c.Pooled += t->count.load(std::memory_order_relaxed);
    }
    return c;
}

TExpTokenStack& TokenPool() {
    // Deliberately never destroyed: trees may be released by objects that are
    // themselves destroyed after any static pool would be.
    static TExpTokenStack* const pool = new TExpTokenStack;
    return *pool;
}

void InitializeTokenPool() { TokenPool(); }

namespace {
// Runs during static initialisation and registers the pool's lock with the fork hooks at the
// TokenPool rank.
[[maybe_unused]] const bool token_pool_fork_hooks = [] {
    os::InstallForkLockHooks(os::ForkLockRank::TokenPool, os::ForkHooksOf<&TokenPool>());
    return true;
}();
}  // namespace

// Frees only the listed nodes and the calling thread's spares; the pool itself stays.
void FinalizeTokenPool() noexcept { TokenPool().FreePooledTokens(); }

namespace {

// Constructed on a thread's first use of the pool functions and destroyed when that thread ends,
// which returns its spares to the list.
TExpTokenStack::ThreadSpares& Spares() {
    thread_local TExpTokenStack::ThreadSpares spares(TokenPool());
    return spares;
}

}  // namespace

// Every node is cleared, whether or not it carries the scratch mark.
TExpToken* AllocToken() {
    TExpTokenStack::ThreadSpares& spares = Spares();
    TExpToken* node = spares.Take();
    node->Clear();
    return node;
}

namespace {
// The node last passed to NoteScratchResult on this thread, or null once it has been given back.
thread_local TExpToken* t_scratch_result = nullptr;
}  // namespace

void NoteScratchResult(TExpToken* node) noexcept { t_scratch_result = node; }

void ReleaseToken(TExpToken*& node) noexcept {
    if (!node) return;
    bool scratch = false;
    // Only the noted result gets the partial clear; any other node goes back unmarked and is
    // cleared whole when it is taken again.
    if (node == t_scratch_result) {
        t_scratch_result = nullptr;
        // ClearScratch returns false for a grown buffer, and the node then goes back unmarked.
        scratch = ClearScratch(*node);
    }
    Spares().Give(node, scratch);
    node = nullptr;
}

void AllocTokens(TExpToken** out, size_t count) {
    size_t i = 0;
    try {
        // If an allocation fails, the nodes already taken are given back before the exception is
        // rethrown.
        for (; i < count; ++i) out[i] = AllocToken();
    } catch (...) {
        ReleaseTokens(out, i);
        throw;
    }
}

void ReleaseTokens(TExpToken** nodes, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) ReleaseToken(nodes[i]);
}

TExpToken* TakeScratchToken() {
    bool scratch = false;
    TExpToken* node = Spares().Take(&scratch);
    // A marked node already has its used value bytes zeroed and is handed out as it is; an
    // unmarked node is cleared whole.
    if (!scratch) node->Clear();
    return node;
}

void ReturnScratchToken(TExpToken* node) noexcept {
    if (!node) return;
    // Only a buffer of the first size is kept as it is; it is cleared as far
    // as a value can have been written: its DataSize, or the largest
    // fixed-size value (a BCD of 34 bytes).
    const bool scratch = ClearScratch(*node);
    Spares().Give(node, scratch);
}

}  // namespace kelpar
