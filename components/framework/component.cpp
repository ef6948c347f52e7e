/*
 * Implements the component tree. Each component records itself in its owner's list when
 * constructed; its destructor first tells every free-notification partner, then deletes owned
 * components last to first, then leaves its owner. Free notifications are kept as paired entries,
 * one in each partner's list, so whichever side goes removes itself from the other. Notification
 * drops a freed partner and forwards the event to every owned component except its subject, which
 * carries an insertion or removal through the whole subtree. The loading bracket sets and clears
 * the state flags recursively, calling Loaded on the way out.
 */
#include "components/framework/component.h"

#include <algorithm>
#include <cctype>

namespace kelpar {

// Lengths must match first; each byte is upper-cased through unsigned char to keep it in toupper's
// range, so "Name" and "NAME" match while "Name" and "Names" do not.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

TComponent::TComponent(TComponent* owner) : owner_(owner) {
    // The owner is only told of the child later, in AfterConstruction, once the object is
    // complete.
    if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
    BeginDestroy();
    // Everyone who asked is told before the object goes; each list entry is
    // removed by the receiver's RemoveFreeNotification or here.
    while (!freeNotifies_.empty()) {
        // The partner's entry for this component is erased before it is told, so a
        // RemoveFreeNotification in its Notification finds nothing left.
        TComponent* other = freeNotifies_.back();
        freeNotifies_.pop_back();
        auto& back = other->freeNotifies_;
        back.erase(std::remove(back.begin(), back.end(), this), back.end());
        other->Notification(this, opRemove);
    }
    // Owned components go last to first.
    while (!components_.empty()) {
        TComponent* child = components_.back();
        components_.pop_back();
        // Clearing owner_ first keeps the child's destructor from searching this list and from
        // notifying this component.
        child->owner_ = nullptr;
        delete child;
    }
    if (owner_) {
        auto& list = owner_->components_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        // An owner that is itself being destroyed is not told.
        if (!owner_->Destroying()) owner_->Notification(this, opRemove);
        owner_ = nullptr;
    }
}

void TComponent::AfterConstruction() {
    if (owner_) owner_->Notification(this, opInsert);
}

void TComponent::SetName(const std::string& name) { name_ = name; }

TComponent* TComponent::FindComponent(const std::string& name) const {
    for (TComponent* c : components_) {
        // An empty name matches nothing, not even an unnamed component.
        if (!name.empty() && SameText(c->name_, name)) return c;
    }
    return nullptr;
}

bool TComponent::HasState(TComponentStateFlag flag) const { return (state_ & (1u << static_cast<unsigned>(flag))) != 0; }

void TComponent::SetState(TComponentStateFlag flag, bool on) {
    // Flag n is bit n: csDestroying, the third flag, is bit value 4.
    const unsigned bit = 1u << static_cast<unsigned>(flag);
    state_ = on ? state_ | bit : state_ & ~bit;
}

void TComponent::FreeNotification(TComponent* other) {
    // Null and self are ignored; the lookups before each push keep one entry per side even when
    // asked twice.
    if (!other || other == this) return;
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), other) == freeNotifies_.end()) {
        freeNotifies_.push_back(other);
    }
    if (std::find(other->freeNotifies_.begin(), other->freeNotifies_.end(), this) == other->freeNotifies_.end()) {
        other->freeNotifies_.push_back(this);
    }
}

void TComponent::RemoveFreeNotification(TComponent* other) {
    if (!other) return;
    freeNotifies_.erase(std::remove(freeNotifies_.begin(), freeNotifies_.end(), other), freeNotifies_.end());
    auto& back = other->freeNotifies_;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

void TComponent::BeginLoading() {
    SetState(csLoading, true);
    SetState(csReading, true);
    for (TComponent* c : components_) c->BeginLoading();
}

void TComponent::EndLoading() {
    SetState(csLoading, false);
    SetState(csReading, false);
    Loaded();
    // Loaded runs on this component before its owned ones; the loop goes over a copy because
    // Loaded may change the list.
    for (TComponent* c : std::vector<TComponent*>(components_)) c->EndLoading();
}

void TComponent::Loaded() {}

void TComponent::InsertComponent(TComponent* component) {
    // A component already owned here is left alone; one owned elsewhere is first taken from its
    // old owner, which tells that owner's tree.
    if (!component || component->owner_ == this) return;
    if (component->owner_) component->owner_->RemoveComponent(component);
    component->owner_ = this;
    components_.push_back(component);
    Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
    if (!component || component->owner_ != this) return;
    // The tree is told while the component is still in the list and still owned here.
    Notification(component, opRemove);
    components_.erase(std::remove(components_.begin(), components_.end(), component), components_.end());
    component->owner_ = nullptr;
}

void TComponent::Notification(TComponent* component, TOperation operation) {
    // A component being freed is dropped from both free-notification lists, so neither side keeps
    // an entry for it.
    if (operation == opRemove) RemoveFreeNotification(component);
    NotifyTree(component, operation);
}

void TComponent::NotifyTree(TComponent* component, TOperation operation) {
    // Through a copy: a child told may change the list. With no memory for
    // the copy (a component going while the process is out of memory, where
    // nothing may fail) the list itself is gone through.
    std::vector<TComponent*> children;
    try {
        children = components_;
    } catch (...) {
        // Indexing re-reads the size on each pass, so a list that shrinks while children are told
        // is not overrun.
        for (size_t i = 0; i < components_.size(); ++i) {
            if (components_[i] != component) components_[i]->Notification(component, operation);
        }
        return;
    }
    for (TComponent* c : children) {
        if (c != component) c->Notification(component, operation);
    }
}

}  // namespace kelpar
