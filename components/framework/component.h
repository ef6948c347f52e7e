// The component model: every dataset, field, data source and (later) session
// and database component is a TComponent. A component may have an owner,
// which frees it; it has a name; it can ask another component to tell it
// when that one is freed; and it carries the loading and destroying flags
// that setters consult (a value read from a stored form is only stored).
//
// Make components with TComponent::Create<T>(owner, ...): it constructs the
// object and then announces it to the owner's components (opInsert), once
// the object is complete, so a receiver can see what class it is.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelpar {

enum class TOperation { opInsert, opRemove };
using enum TOperation;

enum class TComponentStateFlag { csLoading, csReading, csDestroying, csDesigning, csUpdating };
using enum TComponentStateFlag;

class TComponent {
public:
    explicit TComponent(TComponent* owner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    template <class T, class... Args>
    static T* Create(TComponent* owner, Args&&... args) {
        T* object = new T(owner, std::forward<Args>(args)...);
        object->AfterConstruction();
        return object;
    }

    TComponent* Owner() const { return owner_; }
    const std::string& Name() const { return name_; }
    virtual void SetName(const std::string& name);

    // Owned components, in order of insertion.
    const std::vector<TComponent*>& Components() const { return components_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* FindComponent(const std::string& name) const;  // case-blind

    bool HasState(TComponentStateFlag flag) const;
    void SetState(TComponentStateFlag flag, bool on);
    bool Loading() const { return HasState(csLoading); }
    bool Destroying() const { return HasState(csDestroying); }
    bool Designing() const { return HasState(csDesigning); }

    // Marks the component as being destroyed. Derived destructors call it
    // first, so setters and events they trigger on the way know.
    void BeginDestroy() { SetState(csDestroying, true); }

    // `other` is told (Notification opRemove) when this component is freed,
    // and this component when `other` is.
    void FreeNotification(TComponent* other);
    void RemoveFreeNotification(TComponent* other);

    // Loading bracket: BeginLoading sets csLoading and csReading on this
    // component and its owned ones; EndLoading clears them and calls Loaded
    // on each, owner first.
    void BeginLoading();
    void EndLoading();

    // Moves a component between owners; `component` keeps its name.
    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component);

protected:
    // Called once the object is complete; announces it to the owner.
    virtual void AfterConstruction();
    // Told of components inserted into the owner (opInsert, forwarded to
    // every owned component) and of components being freed (opRemove).
    virtual void Notification(TComponent* component, TOperation operation);
    // Called after loading from a stored form.
    virtual void Loaded();

private:
    void NotifyTree(TComponent* component, TOperation operation);

    TComponent* owner_ = nullptr;
    std::string name_;
    std::vector<TComponent*> components_;
    std::vector<TComponent*> freeNotifies_;
    unsigned state_ = 0;
};

// Case-blind comparison of ASCII names (field, index, parameter names).
bool SameText(const std::string& a, const std::string& b);

}  // namespace kelpar
