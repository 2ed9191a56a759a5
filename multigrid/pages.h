// Zeroed memory for the big arrays, straight from the kernel in huge pages.
//
// On this kind of machine the first touch of fresh memory, not the work on
// it, dominates a short solve: a page fault per 4 KiB page costs more than
// a pass over the page.  Anonymous mappings come zeroed (no memset pass),
// and transparent huge pages, asked for with madvise, cut the faults by 512.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace multigrid {

template <class T>
class Pages {
  static_assert(std::is_trivial_v<T>);

 public:
  Pages() = default;
  // Throws std::bad_alloc when the memory is not there.
  explicit Pages(std::uint64_t count) : count_(count) {
    constexpr std::uint64_t kHuge = 2 << 20;
    if (count == 0 || count > (UINT64_MAX - kHuge) / sizeof(T)) {
      if (count) throw std::bad_alloc();
      return;
    }
    const std::uint64_t used = count * sizeof(T);
    bytes_ = (used + 4095) / 4096 * 4096;
    void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    // Huge pages only where whole ones lie within the array's bytes: one
    // that also covered the unused rest of its last page would be filled in
    // whole at the first touch (some 20 MB a process, over all the arrays).
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t first = (start + kHuge - 1) / kHuge * kHuge, last = (start + used) / kHuge * kHuge;
    if (last > first)  // advice only: failure changes nothing
      ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    data_ = static_cast<T*>(memory);
  }
  Pages(Pages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  Pages& operator=(Pages&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(count_, other.count_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~Pages() {
    if (data_) ::munmap(data_, bytes_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::uint64_t size() const { return count_; }
  T& operator[](std::uint64_t i) { return data_[i]; }
  const T& operator[](std::uint64_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + count_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + count_; }

 private:
  T* data_ = nullptr;
  std::uint64_t count_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace multigrid
