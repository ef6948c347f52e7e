// Routines over whole expression trees: copy, release, structural equality,
// small structural tests and the in-place rewrite of a boolean into = True.
//
// None of them recurses per node: lists and AND/OR chains may be hundreds of
// thousands of nodes long, so every walk keeps its own stack on the heap or
// follows the chain in a loop.
#pragma once

#include <string>

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

// A copy of the tree, every node from the pool; nil for nil. The copy's
// Parent links point at the copy's own nodes (nil at its root).
TExpToken* CloneExpression(const TExpToken* root);

// Returns every node to the pool, operands before the node, and sets the
// reference to nil; nil is ignored. Never throws.
void FreeExpression(TExpToken*& root) noexcept;

// Structural equality: the same shape and TokensEqual node for node. Two
// nils are equal; a nil and a tree are not.
bool ExpressionsEqual(const TExpToken* a, const TExpToken* b);

// OR counts as a disjunction; each NOT around a node inverts the answer.
bool ExpressionIsDisjunction(const TExpToken* node);

// Climbs Parent links through binary operators; true when the first unary
// node met is NOT. Callers pass the parent of the node they ask about.
bool TokenIsUnderNot(const TExpToken* node);

bool ExpressionHasColumn(const TExpToken* root);
bool ExpressionHasAggregate(const TExpToken* root);

// UPPER whose operand is a column.
bool IsUpperOfColumn(const TExpToken* node);

// The aggregate operator of a function name (case-blind), None otherwise.
TExpOperator AggregateCodeOfName(const std::string& name);

// Rewrites a boolean node in place into the comparison (copy of node) = True,
// so every reference to the node now refers to the comparison. The copy keeps
// the node's operands; Parent links of the copy, its operands and the
// constant point at their new parents.
void WrapAsEqualsTrue(TExpToken* node);

}  // namespace kelpar
