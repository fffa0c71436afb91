// NoDestructor<T>: a T built in place and never destroyed. A library-wide
// value held this way lives until the process is gone, so the library's own
// unload hook, which may run after every exit handler of the process, still
// finds it whole; the hook is its only teardown.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace karvo::api {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace karvo::api
