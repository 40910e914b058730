// SPDX-License-Identifier: AGPL-3.0-or-later
#include "Classes.h"

#include <algorithm>

namespace forms {

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner)
{
    if (owner_ != nullptr)
        owner_->InsertComponent(this);
}

TComponent::~TComponent()
{
    state_ |= csDestroying;
    DestroyComponents();
    if (owner_ != nullptr)
        owner_->RemoveComponent(this);
}

void TComponent::Loaded()
{
    state_ &= ~csLoading;
}

void TComponent::DestroyComponents()
{
    // Takes each child off the list and clears its owner_ before the delete, so the child's
    // destructor skips RemoveComponent and the list is not changed twice. back() is read afresh on
    // each turn because a destructor may delete other components of the same owner.
    while (!components_.empty()) {
        TComponent* last = components_.back();
        components_.pop_back();
        last->owner_ = nullptr;
        delete last;
    }
}

void TComponent::InsertComponent(TComponent* child)
{
    components_.push_back(child);
}

void TComponent::RemoveComponent(TComponent* child)
{
    components_.erase(std::remove(components_.begin(), components_.end(), child), components_.end());
}

}  // namespace forms
