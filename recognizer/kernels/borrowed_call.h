#pragma once
// A callable borrowed for the length of one call, so that a function compiled once (or a virtual
// one) can take any lambda without copying it or allocating. It refers to the callable it was
// made from and must not outlive it; a lambda written in the argument list lives until the call
// returns.

#include <type_traits>

namespace recognizer::kernels {

template <typename... Args>
class BorrowedCall {
 public:
  template <typename Body,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, BorrowedCall>>>
  BorrowedCall(Body&& body)  // NOLINT(google-explicit-constructor): taken from a lambda as it is
      : call_([](const void* b, Args... args) {
          (*static_cast<std::remove_reference_t<Body>*>(const_cast<void*>(b)))(args...);
        }),
        body_(&body) {}

  void operator()(Args... args) const { call_(body_, args...); }

 private:
  void (*call_)(const void*, Args...);
  const void* body_;
};

}  // namespace recognizer::kernels
