#pragma once
// A hash map from u32 ids to u32 counts for the per-buffer trackers. Open
// addressing keeps the entries in two flat arrays, so clearing between frames
// keeps the capacity and counting a known id never allocates; growth reports
// OutOfMemory as a value so the trackers can turn it into their fatal stop.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result.h"

namespace zox {

class U32CountMap {
 public:
  U32CountMap() = default;
  U32CountMap(const U32CountMap&) = delete;
  U32CountMap& operator=(const U32CountMap&) = delete;
  U32CountMap(U32CountMap&& other) noexcept;
  U32CountMap& operator=(U32CountMap&& other) noexcept;
  ~U32CountMap() = default;

  struct Slot {
    uint32_t* count;
    bool inserted;  // true when the key was absent; *count is then 0
  };

  // Finds the key or inserts it with count 0.
  [[nodiscard]] Result<Slot> get_or_put(uint32_t key);

  // nullptr when the key is absent.
  uint32_t* find(uint32_t key);
  const uint32_t* find(uint32_t key) const;

  // True when the key was present.
  bool erase(uint32_t key);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

  // Removes every entry and keeps the storage.
  void clear();

  template <typename F>
  void for_each(F&& visit) const {
    for (size_t i = 0; i < capacity_; ++i)
      if (used_[i]) visit(keys_[i], counts_[i]);
  }

 private:
  size_t home(uint32_t key) const;
  size_t probe(uint32_t key) const;  // index of the key or of the empty slot that ends its run
  [[nodiscard]] Result<void> grow();

  std::unique_ptr<uint32_t[]> keys_;
  std::unique_ptr<uint32_t[]> counts_;
  std::unique_ptr<bool[]> used_;
  size_t capacity_ = 0;  // zero or a power of two
  size_t size_ = 0;
};

}  // namespace zox
