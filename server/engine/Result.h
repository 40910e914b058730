// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <utility>
#include <variant>

namespace folio::server {

// A value or the error that prevented it. The server keeps failures as values inside and turns them
// into HRESULTs with error info only where an automation call answers.
template <class T, class E>
class Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, E> m_state;
};

// The value of a Result<Done, E> that carries nothing but success.
struct Done {};

} // namespace folio::server
