// Packed keys of doubles: nanoseconds per key of the direct conversion and of the
// text-based one it replaced, on the same values in one run, for value sets that index
// keys meet. Not a test: the tests check that both give the same bytes.
//   bcd_bench [KEYS]            (default 1,000,000 per set)
//   bcd_bench KEYS direct|text  one conversion on the amounts only (for callgrind)
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "convert/bcd_oracle.h"
#include "expr/bcd.h"

namespace {

using Convert = void (*)(unsigned char*, double);

// Runs `convert` over the values; the key bytes are summed so that no call is dropped.
double ns_per_key(Convert convert, const std::vector<double>& values, unsigned* sum) {
  unsigned char key[12];
  auto start = std::chrono::steady_clock::now();
  for (double v : values) {
    convert(key, v);
    *sum += key[0] + key[1] + key[5];
  }
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? atol(argv[1]) : 1000000;
  if (count <= 0) count = 1000000;
  std::mt19937_64 rng(42);
  struct Set {
    const char* name;
    std::vector<double> values;
  } sets[4] = {{"amounts (cents up to 10^8)", {}},
               {"integers up to 10^7", {}},
               {"17-digit doubles 1e-6..1e12", {}},
               {"beyond 2^64 and below 2^-26", {}}};
  for (long i = 0; i < count; i++) {
    sets[0].values.push_back(static_cast<double>(rng() % 10000000000ULL) / 100.0);
    sets[1].values.push_back(static_cast<double>(rng() % 10000000));
    sets[2].values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 60) - 73));
    int e = static_cast<int>(rng() % 200);
    sets[3].values.push_back(std::ldexp(static_cast<double>(rng() >> 11), e < 100 ? e + 12 : -e - 26 - 53));
  }
  unsigned sum = 0;
  if (argc > 2) {  // one conversion alone, for an instruction count
    bool text = strcmp(argv[2], "text") == 0;
    ns_per_key(text ? bcd_from_double_by_text : bcd_from_double, sets[0].values, &sum);
    printf("%u\n", sum & 1);
    return 0;
  }
  printf("%-30s %12s %12s %8s\n", "values", "text ns/key", "direct ns/key", "ratio");
  for (const Set& s : sets) {
    // Alternate the two twice so that neither profits from a warmer machine.
    double text = 0, direct = 0;
    for (int round = 0; round < 2; round++) {
      text += ns_per_key(bcd_from_double_by_text, s.values, &sum);
      direct += ns_per_key(bcd_from_double, s.values, &sum);
    }
    printf("%-30s %12.1f %12.1f %7.1fx\n", s.name, text / 2, direct / 2, text / direct);
  }
  printf("(checksum %u)\n", sum & 0xff);
  return 0;
}
