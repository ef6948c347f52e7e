// The semantic check of an expression tree: resolves the columns through the
// caller's resolver, turns date and time texts into values where they meet
// such values, checks every operator, function and predicate against the
// type rules (expression_types.h) and gives every node its data type,
// subtype, size and scale. Violations raise the caller's error code with
// its database and table context and a message ending in its context words.
//
// The walk keeps its own stack, so trees of any depth (chains of 100,000
// terms) are checked without recursion. The tree is changed in place and no
// node is freed; after an error the caller discards the tree.
#pragma once

#include <cstdint>
#include <string>

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

// The column resolver: reads the node's ColumnName (and TableName when the
// name was qualified); when it knows the column it fills FieldNo, DataType,
// SubType, DataSize (through SetDataSize) and Scale, may fill TableName and
// SourceTable, and answers true; otherwise it answers false.
using TColumnResolver = bool (*)(void* resolverData, TExpToken* node);

// Checks and types the subtree under `node`, whose Parent becomes `parent`
// (nil for the root). With `logicalContext` the tree is a condition: boolean
// columns, CASTs and IFs at the root or directly under NOT, AND or OR become
// comparisons with True.
void CheckExpression(uint16_t errorCode, const std::string& database, const std::string& table,
                     const std::string& contextText, TExpToken* node, TExpToken* parent,
                     void* resolverData, TColumnResolver resolver, bool logicalContext);

// Sets a type node's (a CAST or a column definition's type) DataSize, Scale
// and, for BLOBs, SubType from its arguments (Right, and Right's Right) and,
// for a CAST, its operand (Left); raises on invalid arguments.
void CheckCastType(uint16_t errorCode, const std::string& database, const std::string& table,
                   TExpToken* typeNode, const std::string& contextText);

}  // namespace kelpar
