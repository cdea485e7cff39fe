// Objects a test must never destroy, like the process's main loop: work a stopped run leaves
// behind may still post to them after the test. They stay reachable from a global, so the leak
// checker tells them apart from real leaks.
//
//   rt::RunLoop& loop = fixtures::keptForever<rt::RunLoop>();
//   auto& queue = fixtures::keptForever<rt::SerialQueue>("held-frames");
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace brimlow::fixtures {

namespace detail {
struct KeptObjects {
  std::mutex mutex;
  std::vector<const void*> objects;
};
inline KeptObjects& keptObjects() {
  static KeptObjects* kept = new KeptObjects;
  return *kept;
}
}  // namespace detail

template <typename T, typename... Args>
T& keptForever(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  auto& kept = detail::keptObjects();
  std::lock_guard lock(kept.mutex);
  kept.objects.push_back(object);
  return *object;
}

}  // namespace brimlow::fixtures
