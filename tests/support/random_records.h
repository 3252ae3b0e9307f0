// Record numbers in a fixed pseudo-random order, for tests that go to records at random.
#pragma once
#include <cstdint>
#include <vector>

namespace fixture {

// count record numbers from 1 to records, the same for the same seed.
inline std::vector<int32_t> random_records(int count, int32_t records, uint32_t seed) {
  std::vector<int32_t> numbers;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    numbers.push_back(1 + static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(records)));
  }
  return numbers;
}

}  // namespace fixture
