// The floor of index work under the locking protocol: the fewest system calls a program
// sharing the files must make for each operation, made directly on the files of
// bench_make_indexed (dBASE IV: the table and one MDX with the tags NAME, AMOUNT, DAY)
// or bench_make_ndx (dBASE III: BENCH3.DBF with ID.NDX, NAME.NDX, DAY.NDX), no library in
// between. floors.sh sets what the libraries do against these.
//   protocol_floor mdx PATH.DBF PART [COUNT]
//   protocol_floor ndx DIR PART [COUNT]
// PART and its calls per operation (lock = one fcntl, MDX tag lock = byte 1,000,000,000 +
// tag, index lock = the 1,000,000,000 bytes from there, NDX lock = its byte 1,000,000,000,
// record lock = byte 1,000,000,000 + n of the data file, append lock = its byte 1,000,000,000):
//   seek     (100,000) the record left unlocked; the tag's (NDX: the index's) lock, the
//            header read (its change counter: the cached blocks stay valid while it
//            stands), unlock; the record found locked and read: 4 locks + 2 reads = 6;
//   pass     every record once, the same 6 calls per step (the next entry is found in the
//            cached leaf after the counter check; record order is random, as in a key
//            order that is a permutation of the records);
//   seek-locked  (100,000) under the whole-file lock and the index locks, taken and the
//            headers read once: no other program can change a record, so the records
//            are read once, in one call, when the lock is taken, and each seek copies
//            its record from memory: 0 (plus that one read over the run). A table
//            larger than memory would read the record: 1;
//   append   (10,000) MDX: append lock, file length, index lock, header read, header
//            write (counter raised before any block changes), one leaf write per tag (3),
//            record and end mark written, index unlock, append unlock = 11. NDX: the
//            append lock is taken once and kept, as a dBASE III program does, so the count
//            is known; per index lock, header read, header write, leaf write, unlock (5 x 3),
//            then the record write = 16;
//   rewrite  (10,000) the go: the record left unlocked, the new one locked and read (3);
//            its save changes the keys of two tags (MDX: NAME and AMOUNT in one index lock;
//            NDX: NAME.NDX and DAY.NDX, each locked): lock, header read, header write,
//            the leaves with the new entries written, then the record, then the leaves
//            without the old entries, unlock. MDX 3 + 1 + 2 + 2 + 1 + 2 + 1 = 12; NDX
//            3 + 2 x 3 + 2 + 1 + 2 + 2 = 16;
//   open     the fixed part: open, the headers and the index read once, close.
// What the floor assumes: every index block is in memory (the whole index is read once
// at open) and stays valid while the change counter stands, so a seek or a step reads
// no tree block; each change of an index touches one leaf per key added or removed (no
// split, no copy of a path: one block write is taken as atomic, and an entry whose
// record no longer has its key is passed over by readers, which is what makes "new
// entries before the record, old ones after" safe against a kill); the descent and key
// comparisons in memory are not done at all (the time is the calls'). Blocks are written
// back with the bytes they hold, records with their own bytes (an append writes a copy
// of the last record), so the files stay readable but no key is really changed.
// Prints one line: part, operations, seconds, operations per second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr off_t kLockBase = 1000000000;

uint32_t next_random(uint32_t& seed) { return seed = seed * 1664525u + 1013904223u; }

bool set_lock(int fd, short type, off_t start, off_t length) {
  struct flock l;
  std::memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}
bool lock(int fd, off_t start, off_t length = 1) { return set_lock(fd, F_WRLCK, start, length); }
bool unlock(int fd, off_t start, off_t length = 1) { return set_lock(fd, F_UNLCK, start, length); }

bool read_at(int fd, void* to, size_t n, off_t at) { return pread(fd, to, n, at) == ssize_t(n); }
bool write_at(int fd, const void* from, size_t n, off_t at) { return pwrite(fd, from, n, at) == ssize_t(n); }

// One index file as the floor keeps it: the whole file in memory, the header's length.
struct Index {
  int fd = -1;
  size_t header_length = 0, block_size = 0;
  std::vector<unsigned char> image;
  bool load(const std::string& path, size_t header, size_t block) {
    fd = open(path.c_str(), O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || size_t(st.st_size) < 2 * block) return false;
    image.resize(size_t(st.st_size));
    header_length = header;
    block_size = block;
    return read_at(fd, image.data(), image.size(), 0);
  }
  bool read_header() { return read_at(fd, image.data(), header_length, 0); }
  bool write_header() { return write_at(fd, image.data(), header_length, 0); }
  // A block past the header, written back with its own bytes.
  bool write_leaf(uint32_t& seed) {
    const size_t blocks = image.size() / block_size;
    const size_t at = (1 + next_random(seed) % (blocks - 1)) * block_size;
    return write_at(fd, image.data() + at, block_size, off_t(at));
  }
};

// DBF header: 4 record count, 8 header length, 10 record length.
struct Table {
  int fd = -1;
  uint32_t count = 0, header_length = 0, record_length = 0;
  std::vector<unsigned char> record;
  bool load(const std::string& path) {
    fd = open(path.c_str(), O_RDWR);
    unsigned char head[32];
    if (fd < 0 || !read_at(fd, head, sizeof head, 0)) return false;
    count = head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24;
    header_length = head[8] | head[9] << 8;
    record_length = head[10] | head[11] << 8;
    record.resize(record_length + 1);
    return count > 0 && record_length > 0;
  }
  off_t offset(uint32_t n) const { return off_t(header_length) + off_t(n - 1) * record_length; }
  bool read(uint32_t n) { return read_at(fd, record.data(), record_length, offset(n)); }
  bool write(uint32_t n) { return write_at(fd, record.data(), record_length, offset(n)); }
};

int failed(const char* what) {
  std::perror(what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "mdx") != 0 && std::strcmp(argv[1], "ndx") != 0)) {
    std::fprintf(stderr, "usage: %s mdx PATH.DBF|ndx DIR seek|pass|seek-locked|append|rewrite|open [COUNT]\n", argv[0]);
    return 2;
  }
  const bool mdx = std::strcmp(argv[1], "mdx") == 0;
  const std::string part = argv[3];
  const bool changes = part == "append" || part == "rewrite";
  long count = argc > 4 ? std::atol(argv[4]) : (changes ? 10000 : 100000);
  Table table;
  // MDX: 52-byte header, 1024-byte blocks (bench_make_indexed); NDX: 280 header bytes
  // read and written, 512-byte blocks. NDX indexes in the order they are locked.
  Index indexes[3];
  size_t index_count = 0;
  if (mdx) {
    std::string path = argv[2];
    if (!table.load(path)) return failed(argv[2]);
    path.replace(path.size() - 3, 3, "MDX");
    if (!indexes[0].load(path, 52, 1024)) return failed(path.c_str());
    index_count = 1;
  } else {
    const std::string dir = argv[2];
    if (!table.load(dir + "/BENCH3.DBF")) return failed("BENCH3.DBF");
    for (const char* n : {"/ID.NDX", "/NAME.NDX", "/DAY.NDX"})
      if (!indexes[index_count++].load(dir + n, 280, 512)) return failed(n);
  }
  Index& first = indexes[0];
  // The seek and the pass work in one index: MDX the tag NAME (the first, lock byte
  // 1,000,000,000), NDX ID.NDX for the seek, NAME.NDX for the pass.
  Index& order = mdx || part == "seek" ? first : indexes[1];
  uint32_t seed = 24681357u, leaf_seed = 97531u;
  unsigned long checksum = 0;
  long ops = 0;
  uint32_t current = 0;  // the record locked, 0 none
  // The go to record n: the record left unlocked, n locked and read.
  auto go = [&](uint32_t n) {
    bool ok = (current == 0 || unlock(table.fd, kLockBase + current)) && lock(table.fd, kLockBase + n) && table.read(n);
    current = n;
    checksum += table.record[7];
    return ok;
  };
  double start = bench::now();
  if (part == "seek" || part == "pass") {
    const long steps = part == "pass" ? long(table.count) : count;
    for (; ops < steps; ++ops) {
      const uint32_t n = 1 + next_random(seed) % table.count;
      if (current != 0 && !unlock(table.fd, kLockBase + current)) return failed("unlock");
      current = 0;
      if (!lock(order.fd, kLockBase) || !order.read_header() || !unlock(order.fd, kLockBase)) return failed("index");
      if (!go(n)) return failed("record");
    }
  } else if (part == "seek-locked") {
    if (!lock(table.fd, kLockBase, kLockBase)) return failed("lock the file");
    for (size_t i = 0; i < index_count; ++i)
      if (!(mdx ? lock(indexes[i].fd, kLockBase, kLockBase) : lock(indexes[i].fd, kLockBase)) || !indexes[i].read_header())
        return failed("lock the index");
    std::vector<unsigned char> records(size_t(table.count) * table.record_length);
    if (!read_at(table.fd, records.data(), records.size(), table.header_length)) return failed("read");
    for (; ops < count; ++ops) {
      const size_t n = next_random(seed) % table.count;
      std::memcpy(table.record.data(), records.data() + n * table.record_length, table.record_length);
      checksum += table.record[7];
    }
    for (size_t i = 0; i < index_count; ++i)
      if (!(mdx ? unlock(indexes[i].fd, kLockBase, kLockBase) : unlock(indexes[i].fd, kLockBase))) return failed("unlock");
    if (!unlock(table.fd, kLockBase, kLockBase)) return failed("unlock the file");
  } else if (part == "append") {
    if (!table.read(table.count)) return failed("last record");
    table.record[table.record_length] = 0x1A;
    struct stat st;
    if (!mdx && (!lock(table.fd, kLockBase) || fstat(table.fd, &st) != 0)) return failed("append lock");
    for (; ops < count; ++ops) {
      if (mdx) {
        // 1. append lock and length: a kill leaves nothing changed.
        if (!lock(table.fd, kLockBase) || fstat(table.fd, &st) != 0) return failed("append lock");
        // 2. index lock, counter read and raised: a kill leaves a raised counter only.
        if (!lock(first.fd, kLockBase, kLockBase) || !first.read_header() || !first.write_header()) return failed("index");
        // 3. one leaf per tag with the new key: a kill leaves keys of a record not there
        //    (passed over by readers).
        for (int tag = 0; tag < 3; ++tag)
          if (!first.write_leaf(leaf_seed)) return failed("leaf");
      } else {
        // 1-3. per index: lock, counter read and raised, the leaf with the new key,
        //    unlock; a kill leaves keys of a record not there (passed over by readers).
        for (Index& index : indexes)
          if (!lock(index.fd, kLockBase) || !index.read_header() || !index.write_header() || !index.write_leaf(leaf_seed) ||
              !unlock(index.fd, kLockBase))
            return failed("index");
      }
      // 4. the record over the old end mark, with the new end mark: the record is there
      //    with all its keys.
      if (!write_at(table.fd, table.record.data(), table.record_length + 1, st.st_size - 1)) return failed("append");
      st.st_size += table.record_length;
      // 5. MDX: the index unlocked, then the append lock (NDX keeps it until the end).
      if (mdx && (!unlock(first.fd, kLockBase, kLockBase) || !unlock(table.fd, kLockBase))) return failed("unlock");
    }
    if (!mdx && !unlock(table.fd, kLockBase)) return failed("unlock");
  } else if (part == "rewrite") {
    // MDX: the tags NAME and AMOUNT of the one index; NDX: NAME.NDX and DAY.NDX.
    Index* changed[2] = {&first, &first};
    const size_t locks = mdx ? 1 : 2;
    if (!mdx) changed[0] = &indexes[1], changed[1] = &indexes[2];
    auto lock_index = [&](Index& index) { return mdx ? lock(index.fd, kLockBase, kLockBase) : lock(index.fd, kLockBase); };
    auto unlock_index = [&](Index& index) { return mdx ? unlock(index.fd, kLockBase, kLockBase) : unlock(index.fd, kLockBase); };
    for (; ops < count; ++ops) {
      if (!go(1 + next_random(seed) % table.count)) return failed("go");
      // 1. the changed indexes locked, counters read and raised: a kill changes nothing else.
      for (size_t i = 0; i < locks; ++i)
        if (!lock_index(*changed[i]) || !changed[i]->read_header() || !changed[i]->write_header()) return failed("index");
      // 2. the new entries: a kill leaves the record under its old keys and its new ones
      //    (the new ones passed over by readers).
      for (Index* index : changed)
        if (!index->write_leaf(leaf_seed)) return failed("leaf");
      // 3. the record: a kill leaves it under its new keys and its old ones (passed over).
      if (!table.write(current)) return failed("record");
      // 4. the old entries removed: the record under its new keys alone.
      for (Index* index : changed)
        if (!index->write_leaf(leaf_seed)) return failed("leaf");
      // 5. unlocks.
      for (size_t i = 0; i < locks; ++i)
        if (!unlock_index(*changed[i])) return failed("unlock");
    }
  } else if (part != "open") {
    std::fprintf(stderr, "unknown part %s\n", part.c_str());
    return 2;
  }
  if (current != 0 && !unlock(table.fd, kLockBase + current)) return failed("unlock");
  const double seconds = bench::now() - start;
  close(table.fd);
  for (size_t i = 0; i < index_count; ++i) close(indexes[i].fd);
  std::printf("%s\t%ld\t%.4f\t%.0f\t(check %lu)\n", part.c_str(), ops, seconds, seconds > 0 ? ops / seconds : 0.0,
              checksum);
  return 0;
}
