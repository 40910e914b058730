// SPDX-License-Identifier: AGPL-3.0-or-later
// A set of the values of a small enumeration, one bit per value (the lowest value is bit 0).
#pragma once

#include <cstdint>
#include <initializer_list>

namespace forms {

template <class E>
class Set {
public:
    constexpr Set() = default;
    constexpr Set(std::initializer_list<E> values)
    {
        for (E v : values)
            bits_ |= Bit(v);
    }

    constexpr bool Contains(E v) const noexcept { return (bits_ & Bit(v)) != 0; }
    constexpr bool Empty() const noexcept { return bits_ == 0; }
    constexpr uint32_t Bits() const noexcept { return bits_; }

    constexpr Set& operator+=(E v) noexcept
    {
        bits_ |= Bit(v);
        return *this;
    }
    constexpr Set& operator-=(E v) noexcept
    {
        bits_ &= ~Bit(v);
        return *this;
    }
    friend constexpr bool operator==(Set a, Set b) noexcept { return a.bits_ == b.bits_; }

private:
    static constexpr uint32_t Bit(E v) noexcept { return uint32_t{1} << static_cast<unsigned>(v); }
    uint32_t bits_ = 0;
};

}  // namespace forms
