// The descent path of a cursor through one index's B-tree: for each depth
// (1 = the root) the position chosen in the page at that depth, and the page
// number of that page's parent (0 at depth 1). The cursor fills it on the way
// down; the page operations read it and walk back up it (first-key
// propagation, splits, merges) and restore the depth before they return.
#pragma once

#include <array>
#include <cstdint>

namespace kelpar {

// A descent deeper than this is a corrupt index.
inline constexpr int kMaxPathDepth = 64;

class TIndexPath {
public:
    int Depth() const { return depth_; }
    // Clamped to 1..kMaxPathDepth.
    void SetDepth(int depth) { depth_ = depth < 1 ? 1 : depth > kMaxPathDepth ? kMaxPathDepth : depth; }

    int32_t GetPathSlot() const { return slots_[static_cast<size_t>(depth_)]; }
    void SetPathSlot(int32_t slot) { slots_[static_cast<size_t>(depth_)] = slot; }
    // The parent of the page at the current depth; 0 at the root.
    int32_t GetPathPage() const { return pages_[static_cast<size_t>(depth_)]; }
    void SetPathPage(int32_t page) { pages_[static_cast<size_t>(depth_)] = page; }

    // One level down; false (depth unchanged) past kMaxPathDepth.
    [[nodiscard]] bool PushPath() {
        if (depth_ >= kMaxPathDepth) return false;
        ++depth_;
        return true;
    }
    // One level up, never above the root.
    void PopPath() {
        if (depth_ > 1) --depth_;
    }
    void ClearPathSlots() { slots_.fill(0); }
    void ClearPathPages() { pages_.fill(0); }
    // Depth 1, all slots and pages 0: the start of a descent.
    void Reset() {
        depth_ = 1;
        ClearPathSlots();
        ClearPathPages();
    }

private:
    int depth_ = 1;
    // Index 0 is unused so that depth d is entry d.
    std::array<int32_t, kMaxPathDepth + 1> slots_{};
    std::array<int32_t, kMaxPathDepth + 1> pages_{};
};

// Puts the path's depth back when an operation that walked upward ends, also
// when an error passes.
class TPathDepthGuard {
public:
    explicit TPathDepthGuard(TIndexPath& path) : path_(path), depth_(path.Depth()) {}
    ~TPathDepthGuard() { path_.SetDepth(depth_); }
    TPathDepthGuard(const TPathDepthGuard&) = delete;
    TPathDepthGuard& operator=(const TPathDepthGuard&) = delete;

private:
    TIndexPath& path_;
    int depth_;
};

}  // namespace kelpar
