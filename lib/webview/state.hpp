#pragma once
// Values the application shares with its handlers and commands, one per type, looked up by type.
// Everything is registered before the event loop starts and nothing is replaced afterwards, so
// lookups need no lock.
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace tarnwick::webview {

class ManagedState {
 public:
  // Registers `value` as the one T; false (and `value` dropped) when a T is there already.
  template <class T>
  bool manage(T value) {
    return values_.try_emplace(typeid(T), std::make_shared<T>(std::move(value))).second;
  }

  // The registered T, or null.
  template <class T>
  T* try_get() const {
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tarnwick::webview
