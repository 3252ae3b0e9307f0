// The same parts as ndx_bench, done by libxbase64 (a general xBase library of Debian's
// packages, whose index code takes no locks) on the same files, for comparison.
//   xbase_bench DIR seek|pass|recpass|append|open [COUNT]
#include <time.h>
#include <xbase64/xbase64.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// Reads the monotonic clock, so a change of the wall clock during a run can't distort a time. Only
// the difference of two results means anything.
double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DIR seek|pass|recpass|append|open [COUNT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], part = argv[2];
  long count = argc > 3 ? std::atol(argv[3]) : (part == "append" ? 10000 : 100000);
  xbXBase x;
  xbDbf table(&x);
  if (table.OpenDatabase((dir + "/BENCH3.DBF").c_str()) != XB_NO_ERROR) return 1;
  xbNdx id(&table), name(&table), day(&table);
  // Taken once, before anything is appended: the seeks draw their keys from 1 to this number, and
  // the appended IDs go on from it.
  long records = table.NoOfRecords();
  long ops = 0;
  unsigned long checksum = 0;
  double start = now();
  if (part == "seek") {
    if (id.OpenIndex((dir + "/ID.NDX").c_str()) != XB_NO_ERROR) return 1;
    // Seed and key formula match ndx_bench, so with equal counts on the same table both programs
    // seek the same IDs and should print the same checksum.
    std::mt19937 random(1);
    start = now();
    for (; ops < count; ++ops) {
      if (id.FindKey(static_cast<xbDouble>(1 + random() % static_cast<uint32_t>(records))) != XB_FOUND) return 1;
      checksum += static_cast<unsigned long>(table.GetCurRecNo());
    }
  } else if (part == "pass" || part == "recpass") {
    if (part == "pass" && name.OpenIndex((dir + "/NAME.NDX").c_str()) != XB_NO_ERROR) return 1;
    start = now();
    char value[32];
    // With pass the index leads from record to record, with recpass the table itself does. Any
    // code but XB_NO_ERROR ends the loop, the end of the file included.
    for (xbShort r = part == "pass" ? name.GetFirstKey() : table.GetFirstRecord(); r == XB_NO_ERROR;
         r = part == "pass" ? name.GetNextKey() : table.GetNextRecord()) {
      table.GetField(xbShort(0), value);
      checksum += static_cast<unsigned char>(value[7]);
      ++ops;
    }
  } else if (part == "append" || part == "open") {
    if (id.OpenIndex((dir + "/ID.NDX").c_str()) != XB_NO_ERROR || name.OpenIndex((dir + "/NAME.NDX").c_str()) != XB_NO_ERROR ||
        day.OpenIndex((dir + "/DAY.NDX").c_str()) != XB_NO_ERROR)
      return 1;
    start = now();
    // For open the condition is false at once, so ops stays 0. For append, a table of 1000000
    // records gets 1000001 as its first new ID.
    for (; part == "append" && ops < count; ++ops) {
      std::string n = std::to_string(records + ops + 1);
      table.BlankRecord();
      table.PutField(xbShort(0), n.c_str());
      table.PutField(xbShort(1), ("A" + n).c_str());
      // The library takes the date as the file stores it, YYYYMMDD; ndx_bench writes the same day
      // as 15.06.1990.
      table.PutField(xbShort(2), "19900615");
      if (table.AppendRecord() != XB_NO_ERROR) return 1;
    }
  } else {
    return 2;
  }
  double seconds = now() - start;
  table.CloseDatabase();
  std::printf("xbase64 %s\t%ld\t%.3f\t%.0f\t(checksum %lu)\n", part.c_str(), ops, seconds,
              seconds > 0 ? ops / seconds : 0.0, checksum);
  return 0;
}
