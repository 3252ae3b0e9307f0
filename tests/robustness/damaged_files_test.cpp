// Damaged data and memo files. Small valid tables (C, N, D, L and M fields, memos over
// several blocks, free runs in the chain) are mutated in a fixed, seeded way: header and
// descriptor bytes, record bytes, memo block numbers, the memo file header, memo headers,
// chain entries, truncations. Each mutant is worked through _KOLTDBASE in a child process
// of its own: open, field information, every record and field read, fields and memos
// written, append, delete and recall, close. Every mutant must end in results and error
// numbers: no crash, no sanitizer report, no hang, and the library stays usable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine4/context4.h"
#include "engine4/data4.h"
#include "engine4/expr4.h"
#include "engine4/field4.h"
#include "engine4/index4.h"
#include "support/dbf_builder.h"
#include "support/dbt_builder.h"
#include "support/host_basic.h"
#include "support/mdx_builder.h"

namespace {

using fixture::DbfSpec;
using fixture::DbtSpec;

constexpr unsigned kSecondsPerMutant = 20;  // a mutant still running then is a hang
constexpr int kMaxFields = 40;              // fields read per record
constexpr int kMaxSteps = 30;               // records visited by the forward walk

// Exit codes of a mutant's child.
enum : int { kDone = 0, kOpenWithoutError = 3, kLibraryBroken = 4 };

struct Table {
  std::string name;
  DbfSpec dbf;
  DbtSpec dbt;
  std::string dbf_bytes, dbt_bytes;
};

// A-table: memo blocks of 64 bytes. Memos at 1, 2-4, 7 and 9-10; free runs 5-6 and 8.
Table table_a() {
  Table t;
  t.name = "A";
  t.dbt.block_size = 64;
  t.dbt.memos = {{1, "first memo"}, {2, std::string(150, 'b')}, {7, "third"}, {9, std::string(100, 'n')}};
  t.dbt.runs = {{5, 2}, {8, 1}};
  t.dbf = fixture::make_dbf(0x8B,
                            {{"NAME", 'C', 10, 0},
                             {"QTY", 'N', 7, 2},
                             {"BORN", 'D', 8, 0},
                             {"OK", 'L', 1, 0},
                             {"NOTES", 'M', 10, 0}},
                            {{"ALICE", "12.50", "19911224", "T", "1"},
                             {"BOB", "-3.00", "19800101", "F", "2"},
                             {"CAROL", "", "", "?", ""},
                             {"DAN", "7", "20240229", "Y", "7"},
                             {"EVE", "0.01", "19000101", "N", "9"}});
  t.dbf.records[3].deleted = true;
  return t;
}

// B-table: 512-byte blocks, two memo fields (one stored with a lower-case letter), a
// float field, a head count the engine must keep, and a run between memos.
Table table_b() {
  Table t;
  t.name = "B";
  t.dbt.block_size = 512;
  t.dbt.head_count = 3;
  t.dbt.memos = {{1, std::string(1200, 'x')}, {4, "short"}, {6, "tail memo"}};
  t.dbt.runs = {{5, 1}};
  t.dbf = fixture::make_dbf(0x8B,
                            {{"ID", 'N', 4, 0},
                             {"A", 'M', 10, 0},
                             {"WHEN", 'D', 8, 0},
                             {"B", 'm', 10, 0},
                             {"RATE", 'F', 9, 3},
                             {"FLAG", 'L', 1, 0}},
                            {{"1", "1", "20010911", "4", "1.5", "T"}, {"2", "", "", "6", "-2.125", "F"}});
  return t;
}

Table finished(Table t) {
  t.dbf_bytes = fixture::dbf_bytes(t.dbf);
  t.dbt_bytes = fixture::dbt_bytes(t.dbt);
  return t;
}

// C-table: version 0x83 with a memo file in the dBASE III form (512-byte blocks, texts
// ended by 0x1A; the last one runs to the end of the file without its mark).
Table table_c() {
  Table t;
  t.name = "C";
  t.dbt.block_size = 512;
  t.dbf = fixture::make_dbf(0x83, {{"NAME", 'C', 10, 0}, {"NOTES", 'M', 10, 0}, {"QTY", 'N', 4, 0}},
                            {{"ALICE", "1", "12"}, {"BOB", "2", "-3"}, {"CAROL", "", ""}, {"DAN", "4", "7"}});
  t.dbf_bytes = fixture::dbf_bytes(t.dbf);
  std::string dbt(512, '\0');
  fixture::put_u32(dbt, 0, 5);
  auto block = [&dbt](const std::string& text) {
    dbt += text;
    dbt.resize((dbt.size() + 511) / 512 * 512, '\0');
  };
  block("first memo\x1a\x1a");
  block(std::string(700, 'b') + "\x1a\x1a");
  dbt += "no end mark";
  t.dbt_bytes = dbt;
  return t;
}

struct Mutant {
  std::string what;
  std::string dbf, dbt;
  // When not 0, the file is extended (sparsely) to this length after it was written.
  int64_t dbf_length = 0, dbt_length = 0;
  // The production index beside the data file; none when empty.
  std::string mdx = std::string();
};

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  fixture::put_u32(s, 0, v);
  return s;
}
std::string le16(uint16_t v) {
  std::string s(2, '\0');
  fixture::put_u16(s, 0, v);
  return s;
}

class MutantSet {
 public:
  explicit MutantSet(const Table& t) : t_(t) {}

  void dbf_patch(const std::string& what, size_t at, const std::string& bytes) {
    Mutant m{t_.name + " dbf " + what, t_.dbf_bytes, t_.dbt_bytes};
    if (m.dbf.size() < at + bytes.size()) m.dbf.resize(at + bytes.size(), '\0');
    m.dbf.replace(at, bytes.size(), bytes);
    list.push_back(std::move(m));
  }
  void dbt_patch(const std::string& what, size_t at, const std::string& bytes) {
    Mutant m{t_.name + " dbt " + what, t_.dbf_bytes, t_.dbt_bytes};
    if (m.dbt.size() < at + bytes.size()) m.dbt.resize(at + bytes.size(), '\0');
    m.dbt.replace(at, bytes.size(), bytes);
    list.push_back(std::move(m));
  }
  void mdx_patch(const std::string& what, const std::string& mdx, size_t at, const std::string& bytes) {
    Mutant m{t_.name + " mdx " + what, t_.dbf_bytes, t_.dbt_bytes};
    m.mdx = mdx;
    if (m.mdx.size() < at + bytes.size()) m.mdx.resize(at + bytes.size(), '\0');
    m.mdx.replace(at, bytes.size(), bytes);
    list.push_back(std::move(m));
  }
  void add(Mutant m) { list.push_back(std::move(m)); }

  std::vector<Mutant> list;

 private:
  const Table& t_;
};

std::string at(size_t offset) { return "@" + std::to_string(offset); }

// Every byte of the header and the field descriptors (terminator included) set to a few
// values that matter to the layout: zero, blank, the terminator, 0x7F and 0xFF.
void header_and_descriptor_bytes(const Table& t, MutantSet& set) {
  const size_t end = static_cast<size_t>(fixture::header_length(t.dbf));
  for (size_t i = 0; i < end; ++i)
    for (unsigned char v : {0x00, 0x20, 0x0D, 0x7F, 0xFF}) {
      if (static_cast<unsigned char>(t.dbf_bytes[i]) == v) continue;
      set.dbf_patch(at(i) + "=" + std::to_string(v), i, std::string(1, static_cast<char>(v)));
    }
}

// The 16-bit header words and field lengths over their whole range of interest.
void header_words(const Table& t, MutantSet& set) {
  const uint16_t header = static_cast<uint16_t>(fixture::header_length(t.dbf));
  const uint16_t record = static_cast<uint16_t>(fixture::record_length(t.dbf));
  for (uint16_t v : {uint16_t(0), uint16_t(1), uint16_t(31), uint16_t(32), uint16_t(33), uint16_t(header - 1),
                     uint16_t(header + 1), uint16_t(header + 32), uint16_t(4096), uint16_t(0x8000),
                     uint16_t(0xFFFF)})
    set.dbf_patch("header length " + std::to_string(v), 8, le16(v));
  for (uint16_t v : {uint16_t(0), uint16_t(1), uint16_t(record - 1), uint16_t(record + 1), uint16_t(0xFFFF)})
    set.dbf_patch("record length " + std::to_string(v), 10, le16(v));
  for (uint32_t v : {0u, 1u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) set.dbf_patch("count " + std::to_string(v), 4, le32(v));
  // Field lengths, two bytes each (N/F read only the first), with the record length
  // kept consistent so the open goes on to the records.
  for (size_t k = 0; k < t.dbf.fields.size(); ++k) {
    const size_t desc = 32 + 32 * k;
    const int old = t.dbf.fields[k].length;
    for (int v : {0, 1, 7, 9, 255, 256, 4000, 65535}) {
      int rec = record - old + v;
      std::string what = "field " + std::to_string(k + 1) + " length " + std::to_string(v);
      Mutant m{t.name + " dbf " + what, t.dbf_bytes, t.dbt_bytes};
      m.dbf.replace(desc + 16, 2, le16(static_cast<uint16_t>(v)));
      if (rec <= 0xFFFF) m.dbf.replace(10, 2, le16(static_cast<uint16_t>(rec)));
      set.add(std::move(m));
    }
  }
}

// Stored memo block numbers: nothing, the header, inside a memo, a free run, the end of
// the file and past it, numbers out of range and texts that are no number.
void memo_references(const Table& t, MutantSet& set) {
  const uint32_t blocks = static_cast<uint32_t>(t.dbt_bytes.size() / t.dbt.block_size);
  std::vector<std::string> texts = {"0", "1", "2", "3", "4", "5", "8", "-1", "-2147483648",
                                    std::to_string(blocks - 1), std::to_string(blocks),
                                    std::to_string(blocks + 1), "2147483647", "4294967295",
                                    "9999999999", "1e5", "**********", "  1  2", "", "x"};
  for (size_t k = 0; k < t.dbf.fields.size(); ++k) {
    if (t.dbf.fields[k].type != 'M' && t.dbf.fields[k].type != 'm') continue;
    size_t offset = 1;
    for (size_t j = 0; j < k; ++j) offset += static_cast<size_t>(t.dbf.fields[j].length);
    for (size_t r = 1; r <= t.dbf.records.size(); ++r)
      for (const std::string& text : texts) {
        std::string value(10, ' ');
        value.replace(10 - std::min<size_t>(text.size(), 10), std::min<size_t>(text.size(), 10), text.substr(0, 10));
        set.dbf_patch("record " + std::to_string(r) + " memo " + t.dbf.fields[k].name + "=" + text,
                      fixture::record_offset(t.dbf, static_cast<int>(r)) + offset, value);
      }
  }
}

// Field bytes no writer stores: numbers out of range or half-formed, impossible dates,
// control bytes; each in every field of the first record.
void field_values(const Table& t, MutantSet& set) {
  const std::vector<std::string> texts = {"9999999999", "-9999999999", "1e308", "-1e999", "1.7976931348623157e308",
                                          ".", "-", "+-1", "1.2.3", "nan", "inf", "0x7fffffff", "99999999",
                                          "00000000", "20241301", "99991231", "-0000001", std::string(10, '\xFF'),
                                          std::string(10, '\0')};
  size_t offset = 1;
  for (const fixture::FieldSpec& field : t.dbf.fields) {
    const size_t length = static_cast<size_t>(field.length);
    if (field.type != 'M' && field.type != 'm')
      for (const std::string& text : texts) {
        std::string value = text.substr(0, length);
        value.insert(0, length - value.size(), ' ');
        set.dbf_patch("record 1 " + field.name + "=" + text, fixture::record_offset(t.dbf, 1) + offset, value);
      }
    offset += length;
  }
}

// The memo file header: first free block, head count, block size.
void memo_file_header(const Table& t, MutantSet& set) {
  const uint32_t blocks = static_cast<uint32_t>(t.dbt_bytes.size() / t.dbt.block_size);
  for (uint32_t v : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, blocks - 1, blocks, blocks + 1, 100000u, 0x7FFFFFFFu,
                     0xFFFFFFFFu})
    set.dbt_patch("first free " + std::to_string(v), 0, le32(v));
  for (uint32_t v : {1u, 0xFFFFFFFFu}) set.dbt_patch("head count " + std::to_string(v), 4, le32(v));
  for (uint16_t v : {0, 1, 2, 7, 8, 16, 23, 24, 25, 32, 63, 65, 128, 511, 513, 1024, 32768, 65535})
    set.dbt_patch("block size " + std::to_string(v), 20, le16(v));
}

// Each stored memo's header: marker, text offset, stored length.
void memo_headers(const Table& t, MutantSet& set) {
  for (const fixture::DbtMemo& memo : t.dbt.memos) {
    const size_t base = size_t(memo.block) * t.dbt.block_size;
    const uint32_t stored = static_cast<uint32_t>(memo.text.size() + 8);
    const uint32_t room = fixture::memo_blocks(t.dbt.block_size, memo.text.size()) * t.dbt.block_size;
    const std::string where = "memo " + std::to_string(memo.block) + " ";
    set.dbt_patch(where + "marker 0", base, le16(0));
    for (uint16_t v : {uint16_t(0), uint16_t(7), uint16_t(9), uint16_t(stored), uint16_t(stored + 1), uint16_t(0xFFFF)})
      set.dbt_patch(where + "text offset " + std::to_string(v), base + 2, le16(v));
    for (uint32_t v : {0u, 7u, 8u, 9u, stored - 1, stored + 1, room, room + 1, 65534u, 65535u, 65536u, 0x7FFFFFFFu,
                       0xFFFFFFFFu})
      set.dbt_patch(where + "stored length " + std::to_string(v), base + 4, le32(v));
  }
}

// Each free run's chain entry: next run and run length.
void chain_entries(const Table& t, MutantSet& set) {
  const uint32_t blocks = static_cast<uint32_t>(t.dbt_bytes.size() / t.dbt.block_size);
  for (const fixture::DbtRun& run : t.dbt.runs) {
    const size_t base = size_t(run.block) * t.dbt.block_size;
    const std::string where = "run " + std::to_string(run.block) + " ";
    for (uint32_t v : {0u, 1u, run.block - 1, run.block, run.block + 1, run.block + run.count - 1,
                       run.block + run.count, blocks, blocks + 1, 0x7FFFFFFFu, 0xFFFFFFFFu})
      set.dbt_patch(where + "next " + std::to_string(v), base, le32(v));
    for (uint32_t v : {0u, 1u, run.count + 1, blocks, 0x7FFFFFFFu, 0xFFFFFFFFu})
      set.dbt_patch(where + "count " + std::to_string(v), base + 4, le32(v));
  }
}

// Files cut short, and left with a partial record or a partial block at the end.
void truncations(const Table& t, MutantSet& set) {
  const size_t header = static_cast<size_t>(fixture::header_length(t.dbf));
  const size_t record = static_cast<size_t>(fixture::record_length(t.dbf));
  std::vector<size_t> cuts;
  for (size_t n = 0; n <= header + 1; ++n) cuts.push_back(n);
  for (size_t n = header + 2; n < t.dbf_bytes.size(); n += record / 3 + 1) cuts.push_back(n);
  for (size_t n : cuts) set.add({t.name + " dbf cut to " + std::to_string(n), t.dbf_bytes.substr(0, n), t.dbt_bytes});
  set.add({t.name + " dbf with a partial record", t.dbf_bytes + std::string(record / 2, 'Z'), t.dbt_bytes});

  const size_t bs = t.dbt.block_size;
  for (size_t n : {size_t(0), size_t(1), size_t(20), size_t(22), size_t(23), size_t(24), bs - 1, bs, bs + 4, bs + 8,
                   bs + 9, 2 * bs + 3, t.dbt_bytes.size() - bs, t.dbt_bytes.size() - bs / 2, t.dbt_bytes.size() - 1})
    if (n < t.dbt_bytes.size())
      set.add({t.name + " dbt cut to " + std::to_string(n), t.dbf_bytes, t.dbt_bytes.substr(0, n)});
  set.add({t.name + " dbt missing", t.dbf_bytes, std::string()});
}

// A seeded sweep of a few random bytes at once: in the header and descriptors, in the
// records, or in the memo file.
void random_bytes(const Table& t, MutantSet& set, uint32_t seed, int count) {
  std::mt19937 rng(seed);
  const size_t header = static_cast<size_t>(fixture::header_length(t.dbf));
  for (int i = 0; i < count; ++i) {
    Mutant m{t.name + " random " + std::to_string(seed) + "/" + std::to_string(i), t.dbf_bytes, t.dbt_bytes};
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      size_t pos;
      std::string* file = &m.dbf;
      switch (rng() % 3) {
        case 0: pos = rng() % header; break;
        case 1: pos = header + rng() % (m.dbf.size() - header); break;
        default: file = &m.dbt; pos = rng() % m.dbt.size(); break;
      }
      (*file)[pos] = static_cast<char>(rng() & 0xFF);
    }
    set.add(std::move(m));
  }
}

// The A-table with a production index: a character tag of two keys per block (three
// levels), a numeric, a descending date and a unique filtered tag.
struct IndexedTable {
  Table table;
  std::string mdx;
  fixture::MdxLayout layout;
};

IndexedTable indexed_table() {
  IndexedTable t;
  Table a = table_a();
  a.name = "A+MDX";
  a.dbf.byte28 = 1;
  t.table = finished(a);
  fixture::MdxSpec spec;
  spec.tags = {fixture::char_tag("NAME", "NAME"), fixture::numeric_tag("QTY", "QTY"), fixture::date_tag("BORN", "BORN"),
               fixture::char_tag("UNAME", "NAME")};
  spec.tags[3].expression = "UPPER(NAME)";  // the names are upper case already
  spec.tags[0].max_keys = 2;
  spec.tags[2].descending = true;
  spec.tags[3].unique = true;
  spec.tags[3].filter = "QTY > 0";
  spec.tags[3].admit = [](const fixture::RecordView& r) { return std::atof(r.trimmed("QTY").c_str()) > 0; };
  spec.free_blocks = 2;
  t.mdx = fixture::mdx_bytes(t.table.dbf, spec, &t.layout);
  return t;
}

// Header words, tag table entries, tag header fields, block counts and pointers, the
// free list, truncations and random bytes of the index file.
void index_bytes(const IndexedTable& it, MutantSet& set) {
  const std::string& mdx = it.mdx;
  const uint32_t next = it.layout.next_free;
  for (size_t at : {20u, 22u})
    for (uint16_t v : {0, 1, 3, 33, 0x7FFF, 0xFFFF}) set.mdx_patch("word " + std::to_string(at) + "=" + std::to_string(v), mdx, at, le16(v));
  set.mdx_patch("not production", mdx, 24, std::string(1, '\0'));
  for (size_t at : {28u, 32u, 36u, 48u})
    for (uint32_t v : {0u, 1u, 3u, 4u, 5u, next - 1, next, next + 2, 0x7FFFFFFFu, 0xFFFFFFFFu})
      set.mdx_patch("long " + std::to_string(at) + "=" + std::to_string(v), mdx, at, le32(v));
  for (size_t tag = 0; tag < it.layout.tags.size(); ++tag) {
    const size_t entry = fixture::kMdxTagTable + tag * fixture::kMdxTagEntry;
    for (uint32_t v : {0u, 2u, 5u, next, 0xFFFFFFFFu})
      set.mdx_patch("tag " + std::to_string(tag) + " header block " + std::to_string(v), mdx, entry, le32(v));
    set.mdx_patch("tag " + std::to_string(tag) + " name", mdx, entry + 4, std::string(11, '\xFF'));
    const size_t head = it.layout.tags[tag].header_block * 512u;
    for (size_t at = 0; at < 24; at += 2)
      for (uint16_t v : {0, 1, 0xFF, 0xFFFF}) set.mdx_patch("tag " + std::to_string(tag) + " header word " + std::to_string(at), mdx, head + at, le16(v));
    for (const char* text : {"", "(", "QTY", "NAME+NAME", "DTOS(BORN)"})
      set.mdx_patch("tag " + std::to_string(tag) + " expression " + text, mdx, head + 24, std::string(text) + std::string(1, '\0'));
    for (const char* text : {"QTY", ".T.", "(("})
      set.mdx_patch("tag " + std::to_string(tag) + " filter " + text, mdx, head + 762, std::string(text) + std::string(1, '\0'));
    for (const auto& level : it.layout.tags[tag].levels)
      for (uint32_t block : level) {
        const size_t b = block * 512u;
        const std::string where = "tag " + std::to_string(tag) + " block " + std::to_string(block);
        for (uint16_t v : {0, 1, 3, 200, 0xFFFF}) set.mdx_patch(where + " count " + std::to_string(v), mdx, b, le16(v));
        for (uint32_t v : {0u, 1u, 2u, block, it.layout.tags[tag].root, next, 0x00800000u, 0xFFFFFFFFu})
          set.mdx_patch(where + " pointer " + std::to_string(v), mdx, b + 8, le32(v));
      }
  }
  for (uint32_t block : it.layout.free_list)
    for (uint32_t v : {1u, block, next + 2, it.layout.tags[0].root})
      set.mdx_patch("free block " + std::to_string(block) + " link " + std::to_string(v), mdx, block * 512u + 4, le32(v));
  for (size_t n : {size_t(0), size_t(30), size_t(52), size_t(600), size_t(2048), size_t(2600), mdx.size() - 1024, mdx.size() - 1}) {
    Mutant m{it.table.name + " mdx cut to " + std::to_string(n), it.table.dbf_bytes, it.table.dbt_bytes};
    m.mdx = mdx.substr(0, n);
    if (m.mdx.empty()) m.mdx = std::string(1, '\0');
    set.add(std::move(m));
  }
  std::mt19937 rng(8675309);
  for (int i = 0; i < 300; ++i) {
    Mutant m{it.table.name + " mdx random " + std::to_string(i), it.table.dbf_bytes, it.table.dbt_bytes};
    m.mdx = mdx;
    for (int c = 0, changes = 1 + static_cast<int>(rng() % 4); c < changes; ++c)
      m.mdx[rng() % m.mdx.size()] = static_cast<char>(rng() & 0xFF);
    set.add(std::move(m));
  }
}

// ---- the child: one mutant worked through the host interface ----

struct FieldShape {
  int index;
  char type;
  int length;
};

void read_fields(const HostBasic& db, int f, const std::vector<FieldShape>& fields) {
  for (const FieldShape& s : fields) {
    const int32_t packed = KOLTDB_PACKED_FIELD(f, s.index);
    const int full = s.type == 'D' ? 10 : std::max(1, std::min(s.length, 4000));
    for (int length : {1, full}) {
      HostString out = HostString::blanks(length);
      db.call(HF_GET_FIELD, packed, int(HT_STRING), out.ref());
    }
  }
}

void write_fields(const HostBasic& db, int f, const std::vector<FieldShape>& fields, int round) {
  for (const FieldShape& s : fields) {
    std::string value;
    switch (s.type) {
      case 'C': value = "ZED"; break;
      case 'N': case 'F': value = round % 2 ? "-12.75" : "123456789012"; break;
      case 'D': value = round % 2 ? "29.02.2024" : "31.13.2020"; break;
      case 'L': value = "T"; break;
      case 'M': value = round % 3 == 0 ? std::string(300, 'm') : round % 3 == 1 ? "memo" : ""; break;
      default: value = "?"; break;
    }
    HostString in(value);
    db.call(HF_PUT_FIELD, KOLTDB_PACKED_FIELD(f, s.index), int(HT_STRING), in.ref());
  }
}

// Returns a child exit code.
int exercise(const HostBasic& db, const std::string& path) {
  const int f = db.open(path);
  if (f == 0) return db.error() != 0 ? kDone : kOpenWithoutError;
  const int count = db.call(HF_FIELD_COUNT, f);
  std::vector<FieldShape> fields;
  for (int i = 0; i <= std::min(count, kMaxFields) + 1; ++i) {
    HostString name = HostString::blanks(12), type = HostString::blanks(1);
    db.call(HF_FIELD_NAME, f, i, name.ref());
    db.call(HF_FIELD_NUMBER, f, name.ref());
    const bool known = db.call(HF_FIELD_TYPE, f, i, type.ref()) != 0;
    const int length = db.call(HF_FIELD_LENGTH, f, i);
    db.call(HF_FIELD_DECIMALS, f, i);
    if (known && i >= 1) fields.push_back({i, type.text()[0], length});
  }
  db.count(f);
  db.select_index(f, "NAME");
  db.seek(f, "ALICE");
  db.top(f);
  for (int step = 0; step < kMaxSteps; ++step) {
    read_fields(db, f, fields);
    db.call(HF_DELETED, f);
    db.recno(f);
    if (step == 1 || step == 3) write_fields(db, f, fields, step);
    if (db.skip(f, 1) == 0) break;
  }
  db.go(f, 1);
  write_fields(db, f, fields, 0);
  db.call(HF_DELETE, f);
  db.go(f, 2);
  read_fields(db, f, fields);
  db.call(HF_RECALL, f);
  write_fields(db, f, fields, 2);
  if (db.append(f) != 0) {
    write_fields(db, f, fields, 1);
    read_fields(db, f, fields);
  }
  db.skip(f, -1);
  read_fields(db, f, fields);
  db.go(f, db.count(f));
  write_fields(db, f, fields, 0);
  db.skip(f, -1000);
  db.go(f, 0x7FFFFFFF);
  db.lock(f, 1);
  db.unlock(f, 1);
  db.lock(f, 0);
  db.unlock(f, 0);
  db.close(f);
  return kDone;
}

// After a mutant, a sound table opens and reads as written.
bool library_sound(const HostBasic& db, const std::string& good) {
  if (db.init() != -1) return false;
  const int f = db.open(good);
  if (f == 0 || db.top(f) != -1) return false;
  bool ok = db.get(f, "NAME") == "ALICE     " && db.get(f, "NOTES", 12) == "first memo  ";
  ok = ok && db.close(f) == -1;
  db.shutdown();
  return ok;
}

// The same mutants straight through the engine: every field of every record read as
// text, number, day and logical, and expressions over the fields evaluated as results
// and keys (index keys and filters read damaged records this way).
std::vector<std::string> expressions_for(const char* name, int type) {
  const std::string n = name;
  switch (type) {
    case 'C': return {n, "UPPER(" + n + ")+'|'", "SUBSTR(" + n + ",2,3)", "VAL(" + n + ")", "CTOD(" + n + ")"};
    case 'N': case 'F': return {n, "STR(" + n + ",12,3)", n + "*3-1", "DTOS(CTOD('01/01/80')+" + n + ")"};
    case 'D': return {n, "DTOS(" + n + ")", "DTOC(" + n + ")", n + "+1", "YEAR(" + n + ")"};
    case 'L': return {n, ".NOT. " + n, "IIF(" + n + ",'Y','N')"};
    default: return {n};
  }
}

int engine_exercise(const std::string& path) {
  EngineContext ctx;
  u4engine_init(&ctx);
  ctx.open_error = ctx.go_error = ctx.skip_error = ctx.field_name_error = 0;
  DataFile* d = d4open_dbf(&ctx, path.c_str());
  if (d != nullptr) {
    const int count = std::min(d4field_count(d), kMaxFields);
    std::vector<Expression*> compiled;
    for (int i = 1; i <= count; ++i) {
      Field* field = d4field_at(d, i);
      for (const std::string& text : expressions_for(f4field_name(field), f4field_type(field))) {
        Expression* e = e4compile(d, text.c_str());
        ctx.error_code = 0;
        if (e != nullptr) compiled.push_back(e);
      }
    }
    int moved = d4to_first(d);
    for (int step = 0; step < kMaxSteps && moved == 0; ++step) {
      for (int i = 1; i <= count; ++i) {
        Field* field = d4field_at(d, i);
        f4get_any_text(field);
        f4get_double(field);
        f4get_long(field);
        f4get_logical(field);
        ctx.error_code = 0;
      }
      for (Expression* e : compiled) {
        char* result = nullptr;
        e4vary(e, &result);
        e4to_key(e, &result);
        e4true(e);
        ctx.error_code = 0;
      }
      for (int i = 1; i <= count && step == 1; ++i) {
        Field* field = d4field_at(d, i);
        if (f4field_type(field) == 'M') continue;  // a memo field holds a block number
        f4set_double(field, i % 2 ? 1e300 : -0.5);
        f4set_long(field, i % 2 ? -2147483647 - 1 : 2147483647);
      }
      moved = d4move_by(d, 1);
      ctx.error_code = 0;
    }
    d4to_last(d);
    ctx.error_code = 0;
    d4move_by(d, -2);
    ctx.error_code = 0;
    // Every tag of a production index: its order both ways and a seek.
    for (Tag* t = d4tag_next(d, nullptr); t != nullptr; t = d4tag_next(d, t)) {
      d4use_tag(d, t);
      int r = d4to_first(d);
      for (int step = 0; step < kMaxSteps && r == 0; ++step) r = d4move_by(d, 1);
      ctx.error_code = 0;
      d4to_last(d);
      d4move_by(d, -3);
      ctx.error_code = 0;
      d4find_text(d, "ALICE");
      d4find_number(d, 7.0);
      ctx.error_code = 0;
    }
    d4use_tag(d, nullptr);
    for (Expression* e : compiled) e4free(e);
    d4close_dbf(d);
  }
  u4engine_shutdown(&ctx);
  return kDone;
}

// After a mutant, a sound table opens through a fresh engine context and reads as written.
bool engine_sound(const std::string& good) {
  EngineContext ctx;
  u4engine_init(&ctx);
  DataFile* d = d4open_dbf(&ctx, good.c_str());
  bool ok = d != nullptr && d4to_first(d) == 0 && std::string(f4get_text(d4field_at(d, 1))) == "ALICE     " &&
            std::string(f4get_any_text(d4field_at(d, 5))) == "first memo";
  if (d != nullptr && d4close_dbf(d) != 0) ok = false;
  u4engine_shutdown(&ctx);
  return ok;
}

struct Failure {
  std::string what;
  std::string how;
};

// Works one mutant (files in place) and returns its exit code.
using Worker = std::function<int(const std::string& dbf, const std::string& good)>;

// A child works through the mutants from `first` on, one after another, and tells the
// parent over `out` each index it starts and each result code it reaches; a child that
// dies leaves its mutant's index unanswered.
[[noreturn]] void run_child(const Worker& work, const std::vector<Mutant>& mutants, size_t first, int out,
                            const std::string& dbf, const std::string& dbt, const std::string& good) {
  for (size_t i = first; i < mutants.size(); ++i) {
    const Mutant& m = mutants[i];
    bool written = fixture::write_file(dbf, m.dbf);
    if (m.dbt.empty()) {
      unlink(dbt.c_str());
    } else {
      written = written && fixture::write_file(dbt, m.dbt);
    }
    const std::string mdx = fixture::mdx_path(dbf);
    if (m.mdx.empty()) {
      unlink(mdx.c_str());
    } else {
      written = written && fixture::write_file(mdx, m.mdx);
    }
    if (m.dbf_length > 0) written = written && truncate(dbf.c_str(), m.dbf_length) == 0;
    if (m.dbt_length > 0 && !m.dbt.empty()) written = written && truncate(dbt.c_str(), m.dbt_length) == 0;
    const uint32_t index = static_cast<uint32_t>(i);
    if (!written || write(out, &index, sizeof index) != sizeof index) _exit(2);
    alarm(kSecondsPerMutant);
    const unsigned char code = static_cast<unsigned char>(work(dbf, good));
    alarm(0);
    if (write(out, &code, 1) != 1) _exit(2);
  }
  _exit(0);
}

std::string describe_code(int code) {
  return code == kOpenWithoutError ? "open failed without an error number" : "library unusable afterwards";
}

std::string describe_end(int status) {
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGALRM ? "hang (no end within the bound)" : "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status)) + " (sanitizer report or crash)";
}

bool read_all(int fd, void* buffer, size_t size) {
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.ok()) << db.load_error(); }

  // Runs every mutant in child processes (a new one after each that dies); returns
  // those that did not end soundly.
  // The sound table checked after each mutant is the dBASE IV table A, or with dbase3
  // the dBASE III table C.
  std::vector<Failure> run(const std::vector<Mutant>& mutants, const Worker& work, bool dbase3 = false) {
    const Table good = dbase3 ? table_c() : finished(table_a());
    const std::string good_dbf = dir.file("GOOD.DBF");
    EXPECT_TRUE(fixture::write_file(good_dbf, good.dbf_bytes));
    EXPECT_TRUE(fixture::write_file(dir.file("GOOD.DBT"), good.dbt_bytes));
    const std::string dbf = dir.file("MUTANT.DBF"), dbt = dir.file("MUTANT.DBT");
    std::vector<Failure> failures;
    size_t next = 0;
    while (next < mutants.size()) {
      int pipe_ends[2];
      if (pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        break;
      }
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        close(pipe_ends[0]);
        run_child(work, mutants, next, pipe_ends[1], dbf, dbt, good_dbf);
      }
      close(pipe_ends[1]);
      if (pid < 0) {
        close(pipe_ends[0]);
        ADD_FAILURE() << "fork failed";
        break;
      }
      uint32_t index = 0;
      unsigned char code = 0;
      bool died_in_mutant = false;
      while (read_all(pipe_ends[0], &index, sizeof index)) {
        if (!read_all(pipe_ends[0], &code, 1)) {
          died_in_mutant = true;
          break;
        }
        if (code != kDone) failures.push_back({mutants[index].what, describe_code(code)});
      }
      close(pipe_ends[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      if (!died_in_mutant) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "child " << describe_end(status);
        break;
      }
      failures.push_back({mutants[index].what, describe_end(status)});
      next = index + 1;
    }
    return failures;
  }

  // Through _KOLTDBASE, each mutant with the library initialised afresh.
  static int host_work(const HostBasic& library, const std::string& dbf, const std::string& good) {
    if (library.init() != -1) return kLibraryBroken;
    int code = exercise(library, dbf);
    library.shutdown();
    if (code == kDone && !library_sound(library, good)) code = kLibraryBroken;
    return code;
  }

  // engine: straight through the dBASE IV engine; dbase3: through the dBASE III library.
  void expect_all_sound(const std::vector<Mutant>& mutants, bool engine = false, bool dbase3 = false) {
    const HostBasic& library = dbase3 ? db3 : db;
    Worker work = [&library](const std::string& dbf, const std::string& good) {
      return host_work(library, dbf, good);
    };
    if (engine)
      work = [](const std::string& dbf, const std::string& good) {
        int code = engine_exercise(dbf);
        return code == kDone && !engine_sound(good) ? int(kLibraryBroken) : code;
      };
    std::vector<Failure> failures = run(mutants, work, dbase3);
    std::string report;
    for (size_t i = 0; i < failures.size() && i < 25; ++i)
      report += "  " + failures[i].what + ": " + failures[i].how + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << mutants.size() << " mutants failed:\n" << report;
  }

  HostBasic db;
  HostBasic db3{KOLTDB3_LIBRARY};
  fixture::TempDir dir;
};

TEST_F(DamagedFiles, HeaderAndFieldDescriptors) {
  for (const Table& t : {finished(table_a()), finished(table_b())}) {
    MutantSet set(t);
    header_and_descriptor_bytes(t, set);
    header_words(t, set);
    SCOPED_TRACE(t.name);
    expect_all_sound(set.list);
  }
}

TEST_F(DamagedFiles, RecordsAndMemoReferences) {
  for (const Table& t : {finished(table_a()), finished(table_b())}) {
    MutantSet set(t);
    memo_references(t, set);
    field_values(t, set);
    // Deletion bytes and field bytes with values a record never holds.
    for (size_t r = 1; r <= t.dbf.records.size(); ++r) {
      const size_t base = fixture::record_offset(t.dbf, static_cast<int>(r));
      for (size_t i = 0; i < static_cast<size_t>(fixture::record_length(t.dbf)); i += 3)
        set.dbf_patch("record " + std::to_string(r) + " byte " + std::to_string(i), base + i, std::string(1, '\xFF'));
      set.dbf_patch("record " + std::to_string(r) + " NULs", base,
                    std::string(static_cast<size_t>(fixture::record_length(t.dbf)), '\0'));
    }
    SCOPED_TRACE(t.name);
    expect_all_sound(set.list);
  }
}

TEST_F(DamagedFiles, MemoFileHeaderMemoHeadersAndChain) {
  for (const Table& t : {finished(table_a()), finished(table_b())}) {
    MutantSet set(t);
    memo_file_header(t, set);
    memo_headers(t, set);
    chain_entries(t, set);
    SCOPED_TRACE(t.name);
    expect_all_sound(set.list);
  }
}

TEST_F(DamagedFiles, TruncatedFiles) {
  for (const Table& t : {finished(table_a()), finished(table_b())}) {
    MutantSet set(t);
    truncations(t, set);
    SCOPED_TRACE(t.name);
    expect_all_sound(set.list);
  }
}

// The dBASE III memo form is read only: references, cut files and random bytes there.
TEST_F(DamagedFiles, Dbase3MemoFile) {
  const Table t = table_c();
  MutantSet set(t);
  memo_references(t, set);
  truncations(t, set);
  random_bytes(t, set, 8303, 200);
  expect_all_sound(set.list);
  expect_all_sound(set.list, true);
}

// A dBASE III table and its memo file through the dBASE III library, which writes memos
// too: header, descriptors, records, memo references, cut files and random bytes; and a
// dBASE IV table through it.
TEST_F(DamagedFiles, Dbase3TableThroughTheDbase3Library) {
  const Table t = table_c();
  MutantSet set(t);
  header_and_descriptor_bytes(t, set);
  header_words(t, set);
  memo_references(t, set);
  field_values(t, set);
  truncations(t, set);
  random_bytes(t, set, 20261224, 300);
  expect_all_sound(set.list, false, true);
  // A dBASE IV table opened with the dBASE III library: its memo file read in the other
  // form, and damaged besides.
  const Table a = finished(table_a());
  MutantSet set_a(a);
  memo_file_header(a, set_a);
  random_bytes(a, set_a, 19700101, 200);
  expect_all_sound(set_a.list, false, true);
}

TEST_F(DamagedFiles, RandomBytesInBothFiles) {
  const Table a = finished(table_a()), b = finished(table_b());
  MutantSet set_a(a), set_b(b);
  random_bytes(a, set_a, 20240601, 250);
  random_bytes(b, set_b, 19991231, 250);
  expect_all_sound(set_a.list);
  expect_all_sound(set_b.list);
}

TEST_F(DamagedFiles, EngineReadsValuesAndExpressionsOfDamagedRecords) {
  for (const Table& t : {finished(table_a()), finished(table_b())}) {
    MutantSet set(t);
    header_words(t, set);
    field_values(t, set);
    memo_references(t, set);
    memo_headers(t, set);
    random_bytes(t, set, 777 + static_cast<uint32_t>(t.name[0]), 300);
    SCOPED_TRACE(t.name);
    expect_all_sound(set.list, true);
  }
}

// A table whose production index is damaged: through the host (open, tag selection,
// seeks, tag order, writes, appends) and through the engine.
TEST_F(DamagedFiles, ProductionIndex) {
  const IndexedTable it = indexed_table();
  {  // undamaged, it opens with its four tags and reads in tag order
    ASSERT_TRUE(fixture::write_file(dir.file("SOUND.DBF"), it.table.dbf_bytes));
    ASSERT_TRUE(fixture::write_file(dir.file("SOUND.DBT"), it.table.dbt_bytes));
    ASSERT_TRUE(fixture::write_file(dir.file("SOUND.MDX"), it.mdx));
    EngineContext ctx;
    u4engine_init(&ctx);
    DataFile* d = d4open_dbf(&ctx, dir.file("SOUND.DBF").c_str());
    ASSERT_NE(d, nullptr) << ctx.error_code;
    d4use_tag(d, d4tag_by_name(d, "NAME"));
    EXPECT_EQ(d4to_first(d), 0);
    EXPECT_EQ(d4current_record(d), 1);  // ALICE
    EXPECT_EQ(d4find_text(d, "EVE"), 0);
    d4close_dbf(d);
    u4engine_shutdown(&ctx);
  }
  MutantSet set(it.table);
  index_bytes(it, set);
  expect_all_sound(set.list);
  expect_all_sound(set.list, true);
}

// Files longer than 32-bit positions reach: records and memo blocks out there can be
// neither read nor written, and the record count no longer fits.
TEST_F(DamagedFiles, FilesBeyondFourGigabytes) {
  const Table a = finished(table_a());
  constexpr int64_t kBeyond = (int64_t(1) << 32) + 100;
  // No fields: a record is the deletion byte alone, so the count passes 2^31 as well.
  const std::string no_fields = fixture::dbf_bytes(fixture::make_dbf(0x03, {}));
  std::vector<Mutant> mutants = {
      {"A dbf beyond 4 GiB", a.dbf_bytes, a.dbt_bytes, kBeyond, 0},
      {"A dbt beyond 4 GiB", a.dbf_bytes, a.dbt_bytes, 0, kBeyond},
      {"A both beyond 4 GiB", a.dbf_bytes, a.dbt_bytes, kBeyond, kBeyond},
      {"no fields, dbf beyond 4 GiB", no_fields, std::string(), kBeyond, 0},
  };
  // A memo file of 1-byte blocks whose blocks run past the 32-bit range.
  Mutant tiny{"A dbt of 1-byte blocks beyond 4 GiB", a.dbf_bytes, a.dbt_bytes, 0, kBeyond};
  tiny.dbt.replace(20, 2, le16(1));
  mutants.push_back(tiny);
  expect_all_sound(mutants);
}

}  // namespace
