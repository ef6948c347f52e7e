// Owners of pooled expression nodes that give them back when they go out of
// scope, so that nodes held across a call that raises return to the pool.
#pragma once

#include "engine/library/exptoken.h"
#include "engine/library/exptree.h"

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

// Owns a whole tree: FreeExpression at the end.
class TreeRef {
public:
    TreeRef() = default;
    explicit TreeRef(TExpToken* root) : root_(root) {}
    TreeRef(TreeRef&& other) noexcept : root_(other.root_) { other.root_ = nullptr; }
    TreeRef& operator=(TreeRef&& other) noexcept {
        if (this != &other) {
            FreeExpression(root_);
            root_ = other.root_;
            other.root_ = nullptr;
        }
        return *this;
    }
    TreeRef(const TreeRef&) = delete;
    TreeRef& operator=(const TreeRef&) = delete;
    ~TreeRef() { FreeExpression(root_); }

    TExpToken* get() const { return root_; }
    TExpToken* operator->() const { return root_; }
    TExpToken& operator*() const { return *root_; }
    explicit operator bool() const { return root_ != nullptr; }
    TExpToken* release() {
        TExpToken* n = root_;
        root_ = nullptr;
        return n;
    }

private:
    TExpToken* root_ = nullptr;
};

}  // namespace kelpar
