// A tree held for the length of a scope: freed back to the pool unless
// released, so that a routine that raises half-way through building or
// rewriting a tree gives back every node it took.
#pragma once

#include <memory>

#include "engine/library/expressions/exptree.h"

namespace kelpar {

struct TreeDeleter {
    void operator()(TExpToken* root) const noexcept { FreeExpression(root); }
};

using OwnedTree = std::unique_ptr<TExpToken, TreeDeleter>;

}  // namespace kelpar
