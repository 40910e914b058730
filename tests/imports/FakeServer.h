// SPDX-License-Identifier: AGPL-3.0-or-later
// Fake server objects for every interface, derived from the interfaces' method lists: each records
// the calls it receives with their arguments, checks that its result slot was empty on entry, and
// answers as its behaviour table says (success with an empty result by default).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Imports/Folio_Interfaces.h"

namespace folio::test {

using namespace com;

struct CallLog {
    std::vector<std::string> calls;      // method names, in order
    std::vector<std::string> arguments;  // "Name(a,b,...)" for each call, with its in-arguments, after
                                         // "label: " for a fake that has a label
    bool resultSlotsEmpty = true;
};

// What a fake method does: its HRESULT and how it fills its result.
struct Behaviour {
    HRESULT hr = S_OK;
    ErrorFields error;           // set as the thread's error info when hr fails and a field is given
    std::function<void(void*)> fill;  // receives the result's address
};

template <class R>
bool IsEmpty(R* p)
{
    return *p == R{};
}

inline std::string Describe(SHORT v) { return std::to_string(v); }
inline std::string Describe(LONG v) { return std::to_string(v); }
inline std::string Describe(BSTR v) { return ToUtf8(BstrView(v)); }
inline std::string Describe(IDispatch* v) { return v ? "object" : "null"; }

// "Name(a,b)" from a call's arguments, the last of which is its result slot.
template <class... T, size_t... K>
std::string DescribeCall(const char* name, const std::tuple<T...>& all, std::index_sequence<K...>)
{
    std::string text = std::string(name) + "(";
    ((text += (K ? "," : "") + Describe(std::get<K>(all))), ...);
    return text + ")";
}

// A fake server object for interface I, derived from the interface's method list.
template <class I>
class Fake;

#define FAKE_METHOD(I, N, R, P, A)                               \
    HRESULT N FOLIO_TLB_APPEND(R* pResult, P) override           \
    {                                                            \
        return Answer FOLIO_TLB_PREPEND(#N, FOLIO_TLB_APPEND(pResult, A)); \
    }

#define FAKE_CLASS(I)                                                           \
    template <>                                                                 \
    class Fake<I> final : public Object<I> {                                    \
    public:                                                                     \
        Fake(std::shared_ptr<CallLog> log, bool* alive, std::string label = {}) \
            : log_(std::move(log)), alive_(alive), label_(std::move(label))     \
        {                                                                       \
            if (alive_)                                                         \
                *alive_ = true;                                                 \
        }                                                                       \
        ~Fake() override                                                        \
        {                                                                       \
            if (alive_)                                                         \
                *alive_ = false;                                                \
        }                                                                       \
        std::map<std::string, Behaviour> behaviour;                             \
        FOLIO_TLB_##I(FAKE_METHOD)                                              \
    private:                                                                    \
        template <class... T>                                                   \
        HRESULT Answer(const char* name, T... all)                              \
        {                                                                       \
            auto args = std::make_tuple(all...);                                \
            auto* result = std::get<sizeof...(T) - 1>(args);                    \
            log_->calls.push_back(name);                                        \
            log_->arguments.push_back((label_.empty() ? "" : label_ + ": ") +   \
                                      DescribeCall(name, args, std::make_index_sequence<sizeof...(T) - 1>())); \
            if (!IsEmpty(result))                                               \
                log_->resultSlotsEmpty = false;                                 \
            auto it = behaviour.find(name);                                     \
            if (it == behaviour.end())                                          \
                return S_OK;                                                    \
            if (FAILED(it->second.hr) && !it->second.error.description.empty()) \
                ReportError(it->second.hr, it->second.error);                   \
            if (it->second.fill)                                                \
                it->second.fill(result);                                        \
            return it->second.hr;                                               \
        }                                                                       \
        std::shared_ptr<CallLog> log_;                                          \
        bool* alive_;                                                           \
        std::string label_;                                                     \
    }

FAKE_CLASS(CFolioApp);
FAKE_CLASS(CFolioAVDoc);
FAKE_CLASS(CFolioAVPageView);
FAKE_CLASS(CFolioPDDoc);

// An object that answers no Folio interface.
class Stranger final : public Object<IDispatch> {};

// A factory for one class; counts what it made. `null` makes it answer success with no object.
template <class I>
class FakeFactory final : public Object<IClassFactory> {
public:
    explicit FakeFactory(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override
    {
        ++created;
        if (null) {
            *ppv = nullptr;
            return S_OK;
        }
        last = Make<Fake<I>>(log_, nullptr);
        return last->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(int) override { return S_OK; }
    int created = 0;
    bool null = false;
    ComPtr<Fake<I>> last;

private:
    std::shared_ptr<CallLog> log_;
};

}  // namespace folio::test
