// SPDX-License-Identifier: AGPL-3.0-or-later
// The component model: a component may own others; an owner destroys what it owns when it is
// destroyed itself, the last created first.
#pragma once

#include <string>
#include <vector>

namespace forms {

enum TComponentStateFlag : unsigned { csLoading = 1u << 0, csDesigning = 1u << 1, csDestroying = 1u << 2 };

class TComponent {
public:
    explicit TComponent(TComponent* AOwner);
    virtual ~TComponent();

    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const noexcept { return owner_; }
    int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }

    unsigned ComponentState() const noexcept { return state_; }
    std::u16string Name;

    // Called by the owner once its stored settings have been read into the component.
    virtual void Loaded();

    // Marks the component as being loaded until Loaded() runs (the form's streaming does this).
    void BeginLoading() noexcept { state_ |= csLoading; }

protected:
    // Destroys the owned components in the reverse of their creation order. The destructor calls it;
    // a derived class that must destroy its components before its own parts may call it earlier.
    void DestroyComponents();

private:
    void InsertComponent(TComponent* child);
    void RemoveComponent(TComponent* child);

    TComponent* owner_ = nullptr;
    std::vector<TComponent*> components_;
    unsigned state_ = 0;
};

}  // namespace forms
