#include "engine/library/expressions/exptree.h"

#include <utility>
#include <vector>

#include "engine/library/values/fieldtypes.h"

namespace kelpar {

namespace {

bool IsAggregate(TExpOperator op) {
    return op >= TExpOperator::Sum && op <= TExpOperator::Avg;
}

// True when `found` holds for some node that the structural tests reach:
// both operands of a binary operator, all three of IF, the Left operand of
// every other function, predicate and unary node, nothing below the rest.
// Left links are followed in the loop, the other operands wait on a stack.
template <typename Found>
bool AnyReachedNode(const TExpToken* root, Found found) {
    std::vector<const TExpToken*> waiting;
    const TExpToken* node = root;
    for (;;) {
        while (node) {
            if (found(*node)) return true;
            switch (node->TokenClass) {
                case TExpTokenClass::Binary:
                    if (node->Right) waiting.push_back(node->Right);
                    node = node->Left;
                    break;
                case TExpTokenClass::Function:
                    if (node->Operator == TExpOperator::If) {
                        if (node->Third) waiting.push_back(node->Third);
                        if (node->Right) waiting.push_back(node->Right);
                    }
                    node = node->Left;
                    break;
                case TExpTokenClass::Predicate:
                case TExpTokenClass::Unary:
                    node = node->Left;
                    break;
                default:
                    node = nullptr;
                    break;
            }
        }
        if (waiting.empty()) return false;
        node = waiting.back();
        waiting.pop_back();
    }
}

bool SameLinkPresence(const TExpToken& a, const TExpToken& b) {
    return (a.Left == nullptr) == (b.Left == nullptr) &&
           (a.Right == nullptr) == (b.Right == nullptr) &&
           (a.Third == nullptr) == (b.Third == nullptr);
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

bool SameAsciiName(const std::string& name, const char* upper) {
    size_t i = 0;
    for (; upper[i]; ++i) {
        if (i >= name.size() || UpperAscii(name[i]) != upper[i]) return false;
    }
    return i == name.size();
}

}  // namespace

TExpToken* CloneExpression(const TExpToken* root) {
    if (!root) return nullptr;
    // Pre-order, like a recursive copy: the node, then its Left, Right and
    // Third subtrees. Each entry names the source node, its copied parent
    // and the link of that parent that receives the copy.
    struct Pending {
        const TExpToken* source;
        TExpToken* parent;
        TExpToken** link;
    };
    TExpToken* copyRoot = nullptr;
    // Joins copy a term for every outer row: the walk's stack is kept
    // (copying a node copies no tree).
    static thread_local std::vector<Pending> pending;
    pending.clear();
    try {
        pending.push_back({root, nullptr, &copyRoot});
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            // Linked before it is filled, so a failure below frees it with
            // the rest; Assign sets the operand links last, after anything
            // that can fail.
            TExpToken* copy = AllocToken();
            *p.link = copy;
            copy->Assign(*p.source);
            copy->Left = nullptr;
            copy->Right = nullptr;
            copy->Third = nullptr;
            copy->Parent = p.parent;
            if (p.source->Third) pending.push_back({p.source->Third, copy, &copy->Third});
            if (p.source->Right) pending.push_back({p.source->Right, copy, &copy->Right});
            if (p.source->Left) pending.push_back({p.source->Left, copy, &copy->Left});
        }
    } catch (...) {
        FreeExpression(copyRoot);
        throw;
    }
    return copyRoot;
}

void FreeExpression(TExpToken*& root) noexcept {
    if (!root) return;
    // Post-order without a stack of our own: a node's Parent field (a plain
    // reference, cleared when the node is taken again) leads back up, and
    // each operand link is cut as the walk goes down it.
    TExpToken* node = root;
    node->Parent = nullptr;
    while (node) {
        TExpToken** link = node->Left ? &node->Left
                         : node->Right ? &node->Right
                         : node->Third ? &node->Third
                                       : nullptr;
        if (link) {
            TExpToken* child = *link;
            *link = nullptr;
            child->Parent = node;
            node = child;
            continue;
        }
        TExpToken* up = node->Parent;
        ReleaseToken(node);
        node = up;
    }
    root = nullptr;
}

bool ExpressionsEqual(const TExpToken* a, const TExpToken* b) {
    if (!a || !b) return a == b;
    // A join compares a freshly bound filter tree for every outer row: the
    // walk's stack is kept (nothing it calls compares trees).
    static thread_local std::vector<std::pair<const TExpToken*, const TExpToken*>> waiting;
    waiting.clear();
    waiting.emplace_back(a, b);
    while (!waiting.empty()) {
        const auto [x, y] = waiting.back();
        waiting.pop_back();
        if (!SameLinkPresence(*x, *y) || !TokensEqual(*x, *y)) return false;
        if (x->Third) waiting.emplace_back(x->Third, y->Third);
        if (x->Right) waiting.emplace_back(x->Right, y->Right);
        if (x->Left) waiting.emplace_back(x->Left, y->Left);
    }
    return true;
}

bool ExpressionIsDisjunction(const TExpToken* node) {
    bool negated = false;
    while (node && node->TokenClass == TExpTokenClass::Unary &&
           node->Operator == TExpOperator::Not) {
        negated = !negated;
        node = node->Left;
    }
    const bool isOr = node && node->TokenClass == TExpTokenClass::Binary &&
                      node->Operator == TExpOperator::Or;
    return isOr != negated;
}

bool TokenIsUnderNot(const TExpToken* node) {
    while (node) {
        if (node->TokenClass == TExpTokenClass::Unary) return node->Operator == TExpOperator::Not;
        if (node->TokenClass != TExpTokenClass::Binary) return false;
        node = node->Parent;
    }
    return false;
}

bool ExpressionHasColumn(const TExpToken* root) {
    return AnyReachedNode(root, [](const TExpToken& n) {
        return n.TokenClass == TExpTokenClass::Column;
    });
}

bool ExpressionHasAggregate(const TExpToken* root) {
    return AnyReachedNode(root, [](const TExpToken& n) {
        return n.TokenClass == TExpTokenClass::Function && IsAggregate(n.Operator);
    });
}

bool IsUpperOfColumn(const TExpToken* node) {
    return node && node->TokenClass == TExpTokenClass::Function &&
           node->Operator == TExpOperator::Upper && node->Left &&
           node->Left->TokenClass == TExpTokenClass::Column;
}

TExpOperator AggregateCodeOfName(const std::string& name) {
    static const std::pair<const char*, TExpOperator> kAggregates[] = {
        {"SUM", TExpOperator::Sum}, {"RUNSUM", TExpOperator::RunSum},
        {"AVG", TExpOperator::Avg}, {"MIN", TExpOperator::Min},
        {"MAX", TExpOperator::Max}, {"COUNT", TExpOperator::Count},
    };
    for (const auto& [word, code] : kAggregates) {
        if (SameAsciiName(name, word)) return code;
    }
    return TExpOperator::None;
}

void WrapAsEqualsTrue(TExpToken* node) {
    if (!node) return;
    // Everything that can fail comes first, so a failure leaves the node as
    // it was.
    TExpToken* copy = AllocToken();
    TExpToken* constant = nullptr;
    try {
        copy->Assign(*node);
        constant = AllocToken();
        node->SetCapacity(2);
    } catch (...) {
        ReleaseToken(copy);
        ReleaseToken(constant);
        throw;
    }

    constant->Text = "True";
    constant->TokenClass = TExpTokenClass::Constant;
    constant->DataType = kFieldTypeBoolean;
    constant->SetDataSize(2);
    constant->Value[0] = 1;
    constant->Value[1] = 0;
    constant->Parent = node;

    // The copy now stands below the node, and its operands below the copy.
    copy->Parent = node;
    for (TExpToken* operand : {copy->Left, copy->Right, copy->Third}) {
        if (operand) operand->Parent = copy;
    }

    node->Text = "=";
    node->TokenClass = TExpTokenClass::Binary;
    node->Operator = TExpOperator::Equal;
    node->DataType = kFieldTypeBoolean;
    node->SetDataSize(2);
    node->Left = copy;
    node->Right = constant;
    node->Third = nullptr;
}

}  // namespace kelpar
