// Node makers shared by the parts of the expression parser.
#pragma once

#include <cstring>
#include <string>

#include "engine/library/values/fieldtypes.h"
#include "engine/library/expressions/owned_tree.h"

namespace kelpar {

// Takes a token from AllocToken and sets its class, operator, source text and data type; the other
// makers build on it.
inline OwnedTree NewNode(TExpTokenClass cls, TExpOperator op, const std::string& text,
                         uint8_t dataType) {
    OwnedTree node(AllocToken());
    node->TokenClass = cls;
    node->Operator = op;
    node->Text = text;
    node->DataType = dataType;
    return node;
}

inline OwnedTree NewColumn(const std::string& text, const std::string& name) {
    OwnedTree node = NewNode(TExpTokenClass::Column, TExpOperator::None, text, kFieldTypeNone);
    // A column name longer than kTokenNameLength is cut to its first kTokenNameLength characters,
    // while Text keeps the full source text.
    node->ColumnName = name.substr(0, kTokenNameLength);
    return node;
}

// A string constant: the characters and a terminating zero; the empty string
// is NULL.
inline OwnedTree NewStringConstant(const std::string& text, const std::string& value) {
    OwnedTree node = NewNode(TExpTokenClass::Constant, TExpOperator::None, text, kFieldTypeString);
    node->SetDataSize(static_cast<int32_t>(value.size()) + 1);
    if (!value.empty()) std::memcpy(node->Value.data(), value.data(), value.size());
    node->Value[value.size()] = 0;
    node->IsNull = value.empty();
    return node;
}

inline OwnedTree NewNullConstant(const std::string& text) {
    // Unlike the string maker, no value size is set; only IsNull and kFieldTypeNone describe the
    // constant.
    OwnedTree node = NewNode(TExpTokenClass::Constant, TExpOperator::None, text, kFieldTypeNone);
    node->IsNull = true;
    return node;
}

}  // namespace kelpar
