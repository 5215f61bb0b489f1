#pragma once
// A registry of running requests: a shared, mutex-guarded map from the
// page-chosen request identifier to the action that cancels the request.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillmor::net {

class RequestRegistry {
 public:
  using CancelAction = std::function<void()>;

  // Registers `cancel` under `id`; false when the identifier is in use.
  bool insert(const std::string& id, CancelAction cancel);
  // Removes the entry of `id` without cancelling it (the request ended).
  void remove(const std::string& id);
  // Removes the entry of `id` and runs its cancel action, under the lock.
  // An identifier it does not hold changes nothing.
  void cancel(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  struct Map {
    std::mutex mutex;
    std::map<std::string, CancelAction> entries;
  };
  std::shared_ptr<Map> map_ = std::make_shared<Map>();
};

}  // namespace quillmor::net
