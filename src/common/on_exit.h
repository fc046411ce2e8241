// Runs a piece of code when a scope ends, however it ends: the library's
// state stays sound when plug-in code called inside the scope throws.
#pragma once

#include <utility>

namespace vt {

template <typename F> class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit &) = delete;
    OnExit &operator=(const OnExit &) = delete;

private:
    F f_;
};

} // namespace vt
