#pragma once
// Managed state: one instance per type, registered at start-up and looked up by
// type. A state type names itself for messages with `static constexpr
// std::string_view type_name`.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace quillmor::shell {

template <class T>
concept ManagedState = requires {
  { T::type_name } -> std::convertible_to<std::string_view>;
};

class StateRegistry {
 public:
  // Registers `value` under its type. A type that is already registered keeps
  // its first value; the new one is released at once and false is answered.
  template <ManagedState T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (inserted) order_.emplace_back(T::type_name);
    return inserted;
  }

  // The registered instance, or null when the type is not managed.
  template <ManagedState T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Full type names in registration order.
  std::vector<std::string> names_in_order() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace quillmor::shell
