// The owner of one pooled expression node that gives it back when it goes
// out of scope, so that a node held across a call that raises returns to the
// pool (OwnedTree, owned_tree.h, does the same for a whole tree).
#pragma once

#include "engine/library/expressions/exptoken.h"

namespace kelpar {

// Owns one node (not its operands): ReleaseToken at the end.
class TokenRef {
public:
    TokenRef() = default;
    explicit TokenRef(TExpToken* node) : node_(node) {}
    TokenRef(TokenRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    TokenRef& operator=(TokenRef&& other) noexcept {
        if (this != &other) {
            if (node_) ReleaseToken(node_);
            node_ = other.node_;
            other.node_ = nullptr;
        }
        return *this;
    }
    TokenRef(const TokenRef&) = delete;
    TokenRef& operator=(const TokenRef&) = delete;
    ~TokenRef() {
        if (node_) ReleaseToken(node_);
    }

    TExpToken* get() const { return node_; }
    TExpToken* operator->() const { return node_; }
    TExpToken& operator*() const { return *node_; }
    explicit operator bool() const { return node_ != nullptr; }
    // Hands the node to the caller.
    TExpToken* release() {
        TExpToken* n = node_;
        node_ = nullptr;
        return n;
    }

private:
    TExpToken* node_ = nullptr;
};

}  // namespace kelpar
