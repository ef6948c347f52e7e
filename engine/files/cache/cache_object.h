// The cache-managed part of a record, index page or BLOB block: its number,
// modified mark, pin count and place in the most-recently-used chain. The
// owners' object classes (TRecord, TPage, TBlock) derive from it and keep
// their images themselves.
#pragma once

#include <cstdint>

namespace kelpar {

template <class T>
class TObjectCache;
template <class T>
class TObjectStack;
class TCacheObject;

// Told when a cached object's modified mark changes: the cache keeps modified
// objects on a chain of their own, out of the way of the search for an
// object to reuse.
class TCacheWatcher {
public:
    virtual void ModifiedChanged(TCacheObject& object) = 0;

protected:
    ~TCacheWatcher() = default;
};

class TCacheObject {
public:
    TCacheObject() = default;
    TCacheObject(const TCacheObject&) = delete;
    TCacheObject& operator=(const TCacheObject&) = delete;
    virtual ~TCacheObject() = default;

    // The object's number in its file (record, page or block number; 1-based).
    int32_t Number() const { return number_; }

    // Modified: the image has changes not yet written.
    bool IsModified() const { return modified_; }
    void SetModified(bool modified = true) {
        if (modified_ == modified) return;
        modified_ = modified;
        if (watcher_ != nullptr) watcher_->ModifiedChanged(*this);
    }

    // A pinned object is never evicted, reloaded by a fresh read nor written.
    int32_t Pins() const { return pins_; }
    bool IsPinned() const { return pins_ > 0; }
    void Pin() { ++pins_; }
    void Unpin() {
        if (pins_ > 0) --pins_;
    }
    void ClearPins() { pins_ = 0; }

protected:
    // Renumbers an object that no cache holds (a caller's own buffer, or one
    // in the pool); false, number kept, for a cached object, whose number
    // places it in its cache.
    bool RenumberLoose(int32_t n) {
        if (place_ != Place::Loose && place_ != Place::Pooled) return false;
        number_ = n;
        return true;
    }

    // Clears the image for a fresh use under Number(). Called when the object
    // leaves the pool (still under its old number) and when the cache reuses
    // it for another number (already renumbered).
    virtual void ClearImage() {}
    // Called after the cache gives the object a new number, for images that
    // carry their own number.
    virtual void NumberAssigned() {}

private:
    template <class T>
    friend class TObjectCache;
    template <class T>
    friend class TObjectStack;

    // Where the object is: in a caller's hands outside the cache, in the pool,
    // in the cache, or dropped from the cache while still pinned (it goes to
    // the pool when its last holder releases it).
    enum class Place : uint8_t { Loose, Pooled, Cached, Detached };

    void AssignNumber(int32_t n) {
        number_ = n;
        NumberAssigned();
    }
    void Reset() {
        modified_ = false;
        ClearImage();
    }

    int32_t number_ = 0;
    int32_t pins_ = 0;
    uint32_t used_ = 0;  // the cache's use clock at its last use, while cached
    bool modified_ = false;
    Place place_ = Place::Loose;
    uint8_t slot_ = 0;         // the cache slot that holds it, while cached
    bool on_dirty_ = false;    // on the slot's chain of modified objects, while cached
    TCacheWatcher* watcher_ = nullptr;  // the cache that holds it, while cached
    // Neighbours on its chain (the slot's reusable or modified objects),
    // newest to oldest use.
    TCacheObject* older_ = nullptr;
    TCacheObject* newer_ = nullptr;
};

}  // namespace kelpar
