// A move-only array of trivial elements taken from the C allocator.
//
// Sizes in this suite come from files and command lines, so an allocation
// must be able to fail quietly: Allocate returns an empty Buffer when the
// element count overflows a byte size or the allocator refuses, and the caller
// reports that in its own words.  The elements are left uninitialised: a
// header that claims a huge image costs address space, not memory, until the
// data actually arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

namespace imgio {

template <class T>
class Buffer {
  static_assert(std::is_trivial_v<T>);

 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Buffer() { std::free(data_); }

  // Empty on failure; a request for 0 elements gives a valid 1-element block.
  static Buffer Allocate(std::uint64_t count) {
    Buffer buffer;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return buffer;
    buffer.data_ = static_cast<T*>(std::malloc(count ? count * sizeof(T) : sizeof(T)));
    if (buffer.data_) buffer.size_ = count;
    return buffer;
  }

  explicit operator bool() const { return data_ != nullptr; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace imgio
