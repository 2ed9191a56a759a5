// Zeroed memory for the big arrays, straight from the kernel in huge pages.
//
// On this kind of machine the first touch of fresh memory, not the work on
// it, dominates a short solve: a page fault per 4 KiB page costs more than
// a pass over the page.  Anonymous mappings come zeroed (no memset pass),
// and transparent huge pages, asked for with madvise, cut the faults by 512.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace multigrid {

// The mappings the arrays of one solve hand back, kept for the next solve
// of a study (the tensor's three are of one size): taken again, they are
// zeroed in place, where fresh pages would each be faulted in and cleared
// by the kernel (on this kind of machine, a fifth of a solve's time).  The
// kept mappings are unmapped with this object.
class KeptPages {
 public:
  KeptPages() = default;
  KeptPages(const KeptPages&) = delete;
  KeptPages& operator=(const KeptPages&) = delete;
  ~KeptPages() { release(); }
  // Unmaps what is kept.
  void release() {
    std::lock_guard lock(mutex_);
    for (auto [bytes, memory] : kept_) ::munmap(memory, bytes);
    kept_.clear();
  }
  // A kept mapping of `bytes`, zeroed, or null.
  void* take(std::uint64_t bytes) {
    void* memory = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = kept_.find(bytes);
      if (it == kept_.end()) return nullptr;
      memory = it->second;
      kept_.erase(it);
    }
    std::memset(memory, 0, bytes);
    return memory;
  }
  void keep(void* memory, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    kept_.emplace(bytes, memory);
  }

 private:
  std::mutex mutex_;
  std::multimap<std::uint64_t, void*> kept_;
};

// The kept pages that arrays take and hand back, while a KeepingPages
// lives (one at a time: a solve's).
inline KeptPages* g_keptPages = nullptr;
class KeepingPages {
 public:
  explicit KeepingPages(KeptPages* kept) : before_(g_keptPages) { g_keptPages = kept; }
  ~KeepingPages() { g_keptPages = before_; }
  KeepingPages(const KeepingPages&) = delete;
  KeepingPages& operator=(const KeepingPages&) = delete;

 private:
  KeptPages* before_;
};

// Maps `used` bytes, zeroed, rounded up to whole 4 KiB pages (their count
// in *mapped); throws std::bad_alloc when the memory is not there.
inline void* MapPages(std::uint64_t used, std::uint64_t* mapped) {
  constexpr std::uint64_t kHuge = 2 << 20;
  if (used > UINT64_MAX - kHuge) throw std::bad_alloc();
  *mapped = (used + 4095) / 4096 * 4096;
  if (g_keptPages)
    if (void* kept = g_keptPages->take(*mapped)) return kept;
  void* memory = ::mmap(nullptr, *mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  // Huge pages only where whole ones lie within the array's bytes: one
  // that also covered the unused rest of its last page would be filled in
  // whole at the first touch (some 20 MB a process, over all the arrays).
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (start + kHuge - 1) / kHuge * kHuge, last = (start + used) / kHuge * kHuge;
  if (last > first)  // advice only: failure changes nothing
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  return memory;
}

// Hands back what MapPages mapped: to the kept pages, if any.
inline void UnmapPages(void* memory, std::uint64_t mapped) {
  if (g_keptPages) g_keptPages->keep(memory, mapped);
  else ::munmap(memory, mapped);
}

template <class T>
class Pages {
  static_assert(std::is_trivial_v<T>);

 public:
  Pages() = default;
  // Throws std::bad_alloc when the memory is not there.
  explicit Pages(std::uint64_t count) : count_(count) {
    if (count == 0) return;
    if (count > UINT64_MAX / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(MapPages(count * sizeof(T), &bytes_));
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
    if (data_) UnmapPages(data_, bytes_);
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

// The same memory for the arrays that grow as they are formed (the levels
// of pieces): std::vector<T, PageAllocator<T>>.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t count) {
    if (count > UINT64_MAX / sizeof(T)) throw std::bad_alloc();
    std::uint64_t mapped;
    return static_cast<T*>(MapPages(count * sizeof(T), &mapped));
  }
  void deallocate(T* data, std::size_t count) { UnmapPages(data, (count * sizeof(T) + 4095) / 4096 * 4096); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const { return true; }
};
template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;

}  // namespace multigrid
