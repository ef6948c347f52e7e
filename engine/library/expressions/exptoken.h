// One node of an expression tree, its class and operator codes, and the
// process-wide pool every node is taken from and returned to.
//
// A tree is plain data owned by whoever holds its root: Left, Right and Third
// are owned links, Parent, SourceTable and SubQuery are plain references.
// Nodes are never created or destroyed directly: AllocToken and ReleaseToken
// recycle them, and the tree routines (exptree.h) work on whole trees.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/critical_section.h"

namespace kelpar {

// Owned by the SQL engine; a node only refers to them. The SQL engine's
// query object implements TSubSelectQuery (subselect_query.h).
class TSourceTable;
class TSubSelectQuery;

// What kind of node a token is (the TokenClass byte).
enum class TExpTokenClass : uint8_t {
    None = 0,
    Unary = 1,          // Left = operand
    Binary = 2,         // Left, Right
    StringCompare = 3,  // made by preparation: Left = operand, Right = constant
    Column = 4,         // ColumnName, TableName, FieldNo, SourceTable
    Constant = 5,       // Value, IsNull, IsParam
    SubSelect = 6,      // SubQuery
    Function = 10,      // function or aggregate; Operator = function code
    Predicate = 12,     // extended predicate; Left = tested operand
};

// Operator, function and predicate codes (the Operator byte); None for
// columns and constants. Operand shapes are noted where they are not just
// Left (and Right for binary operators).
enum class TExpOperator : uint8_t {
    None = 0,
    IsNull = 1,     // unary forms; the grammar writes IS NULL as = NULL
    IsNotNull = 2,
    Equal = 3,      // also IS NULL: Right is a NULL constant
    NotEqual = 4,   // also IS NOT NULL
    Greater = 5,
    Less = 6,
    GreaterEqual = 7,
    LessEqual = 8,
    Not = 9,
    And = 10,
    Or = 11,
    Negate = 15,
    Plus = 16,
    Add = 17,       // also string concatenation
    Subtract = 18,
    Multiply = 19,
    Divide = 20,
    Sum = 23,       // aggregates 23..28: Left = argument ("*" column for COUNT(*))
    RunSum = 24,
    Count = 25,
    Min = 26,
    Max = 27,
    Avg = 28,
    Like = 32,            // Left = value, Right = pattern
    InList = 33,          // Right = first element, each element's Right the next
    InSubSelect = 34,     // Right = sub-select node
    Upper = 36,
    Lower = 37,
    Between = 41,         // Right = lower bound, its Right = upper bound
    NotBetween = 42,
    NotLike = 43,
    NotInList = 44,
    NotInSubSelect = 45,
    Substring = 46,       // Left = x, Right = from, its Right = for (optional)
    Replace = 47,         // Left = x, Right = search, its Right = replacement
    Pos = 48,             // Left = x, Right = searched text
    Occurs = 49,
    TrimLeading = 50,     // Left = x, Right = character
    TrimTrailing = 51,
    TrimBoth = 52,
    Length = 53,
    Cast = 54,            // DataType = target; Right = first argument, its Right = second
    Year = 55,
    Month = 56,
    Week = 57,
    Day = 58,
    DayOfWeek = 59,
    Hour = 60,
    Minute = 61,
    Second = 62,
    If = 63,              // Left = condition, Right = then, Third = else
    Abs = 64,
    Round = 65,           // Right = digits (optional)
};

// Filter optimisation levels written into OptimizeLevel.
inline constexpr uint8_t kOptimizeNone = 0;
inline constexpr uint8_t kOptimizePartial = 1;
inline constexpr uint8_t kOptimizeFull = 2;

// A value buffer grows in steps of this many bytes and starts with one step.
inline constexpr int32_t kTokenValueStep = 256;
// Value bytes that any value writes at most whatever its DataSize (the
// largest fixed-size value, a BCD, takes 34).
inline constexpr int32_t kScratchValueBytes = 64;
// Longest ColumnName and TableName.
inline constexpr size_t kTokenNameLength = 255;

class TExpTokenStack;

class TExpToken final {
public:
    int32_t ValueCapacity() const { return static_cast<int32_t>(Value.size()); }

    // Back to the state of a new node: every field zero or empty, a zeroed
    // value buffer of one step.
    void Clear();
    // Copies every field but the four flat-form work fields. Value is copied
    // over the source's whole capacity; the links are copied as references.
    void Assign(const TExpToken& source);
    // Grows Value to n rounded up to a step, zero-filling new bytes; n <= 0
    // frees it. Otherwise the buffer never shrinks.
    void SetCapacity(int32_t n);
    void SetDataSize(int32_t n);

    std::string Text;  // source text, for messages and the flat form
    TExpTokenClass TokenClass = TExpTokenClass::None;
    TExpOperator Operator = TExpOperator::None;
    uint8_t OptimizeLevel = kOptimizeNone;  // written by the filter optimiser
    uint8_t JoinMark = 0;                   // SQL planner only
    uint8_t OnClauseMark = 0;               // SQL planner only
    std::string ColumnName;  // at most kTokenNameLength characters
    int16_t FieldNo = 0;
    std::string TableName;  // at most kTokenNameLength characters
    TSourceTable* SourceTable = nullptr;
    TSubSelectQuery* SubQuery = nullptr;
    // The value in the record-image encoding of DataType; its size is the
    // capacity, the first DataSize bytes are meaningful.
    std::vector<uint8_t> Value;
    bool IsNull = false;
    bool IsParam = false;
    int32_t PrefixLength = 0;
    bool CaseInsensitive = false;
    uint8_t DataType = 0;
    uint8_t SubType = 0;
    int32_t DataSize = 0;
    uint8_t Scale = 0;
    bool FromLiteral = false;  // a column made from a string constant
    uint8_t LiteralType = 0;
    uint8_t LiteralSubType = 0;
    uint32_t LiteralSize = 0;
    uint8_t LiteralScale = 0;
    TExpToken* Parent = nullptr;  // not owned
    TExpToken* Left = nullptr;    // owned
    TExpToken* Right = nullptr;   // owned
    TExpToken* Third = nullptr;   // owned
    // Work fields of the flat form.
    int32_t LeftOffset = 0;
    int32_t RightOffset = 0;
    int32_t ThirdOffset = 0;
    int32_t FlatPosition = 0;

private:
    // Only the pool makes and destroys nodes.
    friend class TExpTokenStack;
    TExpToken();
    ~TExpToken() = default;
    TExpToken(const TExpToken&) = delete;
    TExpToken& operator=(const TExpToken&) = delete;
};

// Equality of two single nodes: class, operator, names (case-blind), the
// type fields, and for constants the NULL flag and the value bytes. Text,
// FieldNo and the optimiser and planner marks do not count.
bool TokensEqual(const TExpToken& a, const TExpToken& b);

// Counters of a pool, for tests and diagnostics.
struct TokenPoolCounts {
    uint64_t Taken = 0;     // nodes handed out
    uint64_t Returned = 0;  // nodes given back
    uint64_t Created = 0;   // nodes alive that this pool made
    size_t Pooled = 0;      // nodes waiting in the list
};

// The pool: released nodes wait in a list and are handed out again, last
// released first, cleared when taken. Its lock is held only while the list
// changes, so it is a leaf in the engine's lock order.
//
// Through the process-wide functions below (AllocToken, ReleaseToken and the
// rest) each thread keeps a few of the pool's nodes as its own spares: a
// thread takes and returns nodes there without the lock, which is taken only
// to refill the spares from the list or to hand an excess back, and when the
// thread ends. Spares count as pooled; nodes taken and returned through them
// are counted like any other.
class TExpTokenStack {
public:
    TExpTokenStack();
    ~TExpTokenStack();  // frees the nodes in the list, last to first
    TExpTokenStack(const TExpTokenStack&) = delete;
    TExpTokenStack& operator=(const TExpTokenStack&) = delete;

    TExpToken* Alloc();
    // Never throws: a node that cannot be listed is freed instead.
    void Release(TExpToken*& node) noexcept;
    // As `count` calls of Alloc or Release, under one hold of the lock.
    void AllocMany(TExpToken** out, size_t count);
    void ReleaseMany(TExpToken** nodes, size_t count) noexcept;
    // Frees every node in the list, last to first; the pool stays usable.
    void FreePooledTokens() noexcept;
    TokenPoolCounts Counts();
    // Held over every fork (platform/fork_guard.h).
    void AroundFork(ForkStep step) { lock_.AroundFork(step); }

    // One thread's spares (exptoken.cpp).
    struct ThreadSpares;

private:
    friend struct ThreadSpares;
    // Appends a node to the list under the lock; one that cannot be listed is freed.
    void ListLocked(TExpToken* node) noexcept;
    CriticalSection lock_;
    std::vector<ThreadSpares*> threads_;  // the live threads' spares
    std::vector<TExpToken*> tokens_;
    uint64_t taken_ = 0;
    uint64_t returned_ = 0;
    uint64_t created_ = 0;
};

// The process-wide pool. It is made on first use and never destroyed, so a
// tree may be released at any time, also after engine stop or from a static
// destructor; engine stop only frees the nodes waiting in it.
TExpTokenStack& TokenPool();
// Engine start and stop: make sure the pool exists; free its waiting nodes.
void InitializeTokenPool();
void FinalizeTokenPool() noexcept;

// A cleared node from the process-wide pool.
TExpToken* AllocToken();
// Returns one node (not its operands) and sets the reference to nil; nil is
// ignored.
void ReleaseToken(TExpToken*& node) noexcept;
// The same for several nodes at once: out[0..count) receive cleared nodes;
// nodes[0..count) go back (nils ignored) and are set to nil.
void AllocTokens(TExpToken** out, size_t count);
void ReleaseTokens(TExpToken** nodes, size_t count) noexcept;

// The evaluator's intermediate values, taken and given back once or more per
// record. TakeScratchToken gives a node of the process-wide pool with a
// zeroed value buffer of one step, whose other fields (strings included) may
// still hold an earlier use's values: the caller sets every field it needs.
// ReturnScratchToken gives it back, clearing only the value bytes that a
// value of its DataSize (or any fixed-size value) can have written, rather
// than the whole node and buffer; AllocToken still hands out cleared nodes.
TExpToken* TakeScratchToken();
void ReturnScratchToken(TExpToken* node) noexcept;
// The evaluator's result, a scratch node that its caller gives back with
// ReleaseToken: given back on this thread it is cleared as ReturnScratchToken
// clears, so that the next evaluation need not clear it whole.
void NoteScratchResult(TExpToken* node) noexcept;
// Makes a node of one value step that a scratch use is done with a scratch
// node again, as ReturnScratchToken does before it gives a node back; false
// (nothing changed) for a node whose buffer has grown.
inline bool ClearScratch(TExpToken& node) noexcept {
    if (node.Value.size() != static_cast<size_t>(kTokenValueStep)) return false;
    uint8_t* value = node.Value.data();
    std::memset(value, 0, kScratchValueBytes);
    if (node.DataSize > kScratchValueBytes) {
        const int32_t end = node.DataSize < kTokenValueStep ? node.DataSize : kTokenValueStep;
        std::memset(value + kScratchValueBytes, 0, static_cast<size_t>(end - kScratchValueBytes));
    }
    return true;
}

}  // namespace kelpar
