// An allocator for small, short-lived blocks that come and go once per request (header fields and
// their text): a block given back is kept on its thread for the next one of its size class, so a
// warm thread allocates nothing for them. Blocks above the largest class, and blocks past the
// number kept per class, go to the heap as usual. Stateless: any two compare equal, and a block may
// be given back on another thread than the one that took it.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>

namespace ovaro::util {

namespace reuse_detail {

inline constexpr std::size_t kClassBytes = 64;
inline constexpr std::size_t kClasses = 16;  // blocks up to 1 KiB are kept
inline constexpr std::size_t kKeptPerClass = 32;

struct FreeBlock {
  FreeBlock* next;
};

// The kept blocks of one thread, by size class. Freed with the thread; a block given back after
// that (from another thread-local's destructor) goes to the heap.
class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    gone() = true;
    for (FreeBlock* head : heads_) {
      while (head != nullptr) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
  }

  static Pool* of_this_thread() {
    thread_local Pool pool;
    return gone() ? nullptr : &pool;
  }

  void* take(std::size_t cls) {
    FreeBlock* head = heads_[cls];
    if (head == nullptr) {
      return nullptr;
    }
    heads_[cls] = head->next;
    --counts_[cls];
    return head;
  }

  bool keep(std::size_t cls, void* p) {
    if (counts_[cls] >= kKeptPerClass) {
      return false;
    }
    heads_[cls] = ::new (p) FreeBlock{heads_[cls]};
    ++counts_[cls];
    return true;
  }

 private:
  static bool& gone() {
    thread_local bool flag = false;
    return flag;
  }

  std::array<FreeBlock*, kClasses> heads_{};
  std::array<std::size_t, kClasses> counts_{};
};

// The size class of a block of `bytes`, or kClasses when it is not kept.
constexpr std::size_t class_of(std::size_t bytes) {
  return bytes == 0 ? 0 : (bytes - 1) / kClassBytes;
}

}  // namespace reuse_detail

template <typename T>
class ReusingAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  ReusingAllocator() noexcept = default;
  template <typename U>
  ReusingAllocator(const ReusingAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks have the heap's alignment");
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    const std::size_t bytes = n * sizeof(T);
    const std::size_t cls = reuse_detail::class_of(bytes);
    if (cls < reuse_detail::kClasses) {
      if (auto* pool = reuse_detail::Pool::of_this_thread()) {
        if (void* p = pool->take(cls)) {
          return static_cast<T*>(p);
        }
      }
      // A block of the whole class, so that it can serve any size of its class later.
      return static_cast<T*>(::operator new((cls + 1) * reuse_detail::kClassBytes));
    }
    return static_cast<T*>(::operator new(bytes));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t cls = reuse_detail::class_of(n * sizeof(T));
    if (cls < reuse_detail::kClasses) {
      if (auto* pool = reuse_detail::Pool::of_this_thread(); pool != nullptr && pool->keep(cls, p)) {
        return;
      }
    }
    ::operator delete(p);
  }

  template <typename U>
  friend bool operator==(const ReusingAllocator&, const ReusingAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace ovaro::util
