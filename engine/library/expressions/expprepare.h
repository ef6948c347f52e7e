// Preparation of a checked expression tree before its first evaluation, the
// conversion of a constant to the type of what it is compared with, and the
// removal of NULL comparisons from outer-join conditions.
//
// Preparation does once what does not depend on the record: constants (and
// signed constants) compared with an operand are computed and converted to
// that operand's type, Name = 'Sm*' and Name LIKE 'Sm%' become prefix
// comparisons that an index can serve, and = with CaseInsensitive becomes a
// comparison without regard to case.
//
// A constant is converted only when the operand's type holds its value
// exactly. Otherwise the comparison is decided here, in the operand's type:
// IntCol >= 5.7 becomes IntCol >= 6, SmallIntCol < 70000 becomes
// SmallIntCol <= 32767, SmallIntCol = 70000 becomes the constant False (and
// <> the constant True), an IN element no value can equal is dropped, and a
// BETWEEN bound is moved to the nearest value of the type. Operand types
// without such a rule (float, time) keep the constant in its own type; the
// comparison then compares the two types exactly.
#pragma once

#include <cstdint>

#include "engine/library/expressions/expevaluator.h"
#include "engine/library/expressions/exptoken.h"

namespace kelpar {

// A new, prepared copy of the tree; the tree given is left as it was. The
// fetcher is used only to evaluate constant parts.
TExpToken* PrepareExpressionTree(const TExpToken* root, void* fetcherData, TValueFetcher fetcher,
                                 bool noPartialCompare, bool caseInsensitive, uint16_t sort,
                                 uint16_t language);

// The value of the constant subtree (evaluated without a record) converted to
// the reference node's type, size and scale when that type holds it exactly;
// otherwise, and for NULL, text and values already of that type, the value as
// it is. The caller returns the node with ReleaseToken.
TExpToken* EvaluateConstantFor(const TExpToken* reference, const TExpToken* subtree, void* fetcherData,
                               uint16_t sort, uint16_t language, TValueFetcher fetcher);

// Removes, in place, every = and <> comparison with a NULL constant: a NOT
// goes with its operand, a binary node left with one operand becomes that
// operand (the node object stays, so references to it remain valid), an IF
// goes when any of its operands goes. True when nothing of the tree is left:
// its nodes are back in the pool and `node` is set to nil.
bool RemoveNullComparisons(TExpToken*& node);

}  // namespace kelpar
