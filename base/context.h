// Request context: a read-only carrier of request-scoped values, looked up
// by typed keys. A key matches only a key of the same type that compares
// equal, so two key types with the same letters never collide.
#pragma once

#include <any>
#include <memory>
#include <typeinfo>

namespace base {

class Context {
 public:
  // The empty context: no values.
  static Context Background() { return Context(); }

  // A new context that carries everything this one does plus `value` under
  // `key`; a later value under the same key hides an earlier one.
  template <class K>
  Context WithValue(K key, std::any value) const {
    auto node = std::make_shared<Node>();
    node->key = std::move(key);
    node->value = std::move(value);
    node->parent = head_;
    Context ctx;
    ctx.head_ = std::move(node);
    return ctx;
  }

  // The value stored under `key`, or nullptr.
  template <class K>
  const std::any* Value(const K& key) const {
    for (const Node* n = head_.get(); n != nullptr; n = n->parent.get()) {
      if (const K* k = std::any_cast<K>(&n->key); k != nullptr && *k == key) return &n->value;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::any key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> head_;
};

}  // namespace base
