/*
 * Checks that ReusingAllocator hands a freed block to the next allocation in the same size class,
 * and not to an allocation in another class. A block freed on one thread can be reused on that
 * thread. The allocator also serves as the allocator of Beast's basic_fields.
 */
#include "util/reusing_allocator.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ovaro::util {
namespace {

struct ReuseCase {
  const char* name;
  std::size_t given_back;
  std::size_t asked;
  bool same_block;
};

TEST(ReusingAllocator, BlockGivenBackServesTheNextOfItsClassOnly) {
  // These cases place 0 to 64 in one class and 65 to 128 in the next. For example, a 64-byte block
  // given back is not used for a request of 65. The last case shows a 1024-byte block serving a
  // request of 1000.
  const ReuseCase cases[] = {
      {"SameSize", 40, 40, true},          {"SmallerOfTheClass", 64, 1, true},
      {"LargerOfTheClass", 65, 128, true}, {"EmptyIsTheFirstClass", 0, 64, true},
      {"NextClass", 64, 65, false},        {"LargestKept", 1024, 1000, true},
  };
  ReusingAllocator<char> alloc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* first = alloc.allocate(c.given_back);
    // Writing the whole size, even zero bytes, before giving the block back touches every byte of
    // the block.
    std::memset(first, 'x', c.given_back);
    alloc.deallocate(first, c.given_back);
    char* second = alloc.allocate(c.asked);
    std::memset(second, 'y', c.asked);  // the whole size asked for is usable
    EXPECT_EQ(second == first, c.same_block);
    alloc.deallocate(second, c.asked);
  }
}

// The block is taken on the main thread and given back and taken again on the other thread, so it
// returns to the pool of the thread that frees it.
TEST(ReusingAllocator, BlockTakenOnOneThreadIsGivenBackOnAnother) {
  ReusingAllocator<int> alloc;
  int* p = alloc.allocate(10);
  p[9] = 7;
  std::thread other([&] {
    alloc.deallocate(p, 10);
    int* q = alloc.allocate(10);  // the other thread's pool now holds it
    EXPECT_EQ(q, p);
    alloc.deallocate(q, 10);
  });
  other.join();
}

TEST(ReusingAllocator, ServesTheFieldsOfRequestHeads) {
  using Fields = boost::beast::http::basic_fields<ReusingAllocator<char>>;
  // Three rounds mean that each later Fields runs on blocks the earlier ones gave back when
  // destroyed.
  for (int round = 0; round < 3; ++round) {
    Fields fields;
    for (int i = 0; i < 50; ++i) {
      fields.insert("x-field-" + std::to_string(i),
                    std::string(static_cast<std::size_t>(i * 37), 'a' + i % 26));
    }
    // Erasing a field in the middle frees one node while the others stay live, before all of them
    // are read back.
    fields.erase("x-field-3");
    for (int i = 0; i < 50; ++i) {
      const std::string name = "x-field-" + std::to_string(i);
      if (i == 3) {
        EXPECT_EQ(fields.count(name), 0U);
      } else {
        EXPECT_EQ(fields[name], std::string(static_cast<std::size_t>(i * 37), 'a' + i % 26));
      }
    }
  }
}

}  // namespace
}  // namespace ovaro::util
