#include "write/index_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/file.h"
#include "base/names.h"
#include "check/index_check.h"
#include "check/memo_check.h"
#include "check/ndx_check.h"
#include "engine4/data4.h"
#include "table/lock_regions.h"
#include "write/index_write.h"
#include "write/table_keys.h"

namespace koltwrite {

namespace {

void close_index(struct IndexHandle* h);

// An index or memo file open for reading and writing through the file layer (the
// libraries' own); index files under their whole-file lock. Closed when it goes.
struct IndexHandle {
  BaseStatus status{};
  DiskFile file{nullptr, nullptr, -1, false};
  std::string path;
  IndexHandle() = default;
  IndexHandle(const IndexHandle&) = delete;
  IndexHandle& operator=(const IndexHandle&) = delete;
  ~IndexHandle() { close_index(this); }
};

bool open_index(IndexHandle* h, const std::string& path, int wait, std::string* why) {
  h->path = path;
  h->status.open_error = 1;
  h->file.handle = -1;
  if (u4file_open(&h->file, &h->status, path.c_str()) != 0) {
    *why = "cannot open " + path;
    return false;
  }
  int r = u4file_lock(&h->file, LOCK_REGION_BASE, LOCK_REGION_ALL, {wait != 0, wait});
  if (r != 0) {
    *why = r == BASE_R_LOCKED ? "another program holds a lock of " + path + ": nothing written" : "cannot lock " + path;
    h->status.error_code = 0;
    u4file_close(&h->file);
    return false;
  }
  return true;
}

void close_index(IndexHandle* h) {
  if (!u4file_is_open(&h->file)) return;
  h->status.error_code = 0;
  u4file_unlock(&h->file, LOCK_REGION_BASE, LOCK_REGION_ALL);
  h->status.error_code = 0;
  u4file_close(&h->file);
}

bool read_at(IndexHandle* h, uint64_t at, size_t count, std::string* bytes) {
  bytes->assign(count, '\0');
  if (at + count > 0xFFFFFFFFull) return false;
  return u4file_read(&h->file, static_cast<uint32_t>(at), &(*bytes)[0], static_cast<uint32_t>(count)) == 0;
}

bool write_at(IndexHandle* h, uint64_t at, const std::string& bytes) {
  if (at + bytes.size() > 0xFFFFFFFFull) return false;
  return u4file_write(&h->file, static_cast<uint32_t>(at), bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
}

std::string u32_bytes(uint32_t v) {
  std::string b;
  put32(b, 0, v);
  return b;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A new index file: written whole under a temporary name beside it, synced, then linked
// to its name (which fails rather than replace a file that appeared meanwhile).
// Write order: 1. the temporary file (a kill leaves only it, named PATH.kolt-new);
// 2. the link: the file appears whole; 3. the temporary name is removed.
bool create_whole(const std::string& path, const std::string& bytes, std::string* why) {
  std::string temp = path + ".kolt-new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *why = "cannot create " + temp;
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == bytes.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && link(temp.c_str(), path.c_str()) != 0) {
    *why = file_exists(path) ? path + " appeared meanwhile: nothing written" : "cannot create " + path;
    unlink(temp.c_str());
    return false;
  }
  unlink(temp.c_str());
  if (!ok) *why = "cannot write " + temp;
  return ok;
}

std::string trimmed_text(const std::string& bytes) {
  size_t end = bytes.find('\0');
  std::string s = bytes.substr(0, end);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- MDX in place ----

struct MdxTagInfo {
  uint32_t header_block = 0;
  MdxTagDef def;
  MdxGeometry geometry{};
  uint32_t root = 0;
  std::string header;  // the tag header as read (1024 bytes)
};

struct MdxInfo {
  uint32_t units = 0;
  uint32_t block_bytes = 0;
  uint32_t tag_count = 0;
  uint32_t next_free = 0;
  uint32_t free_head = 0;
  uint32_t counter = 0;
  // Blocks lie on one grid: block % units == origin. 0 for the files kolt writes; other
  // programs start the blocks right after the tag table, at unit 4, whatever the size.
  uint32_t origin = 0;
  std::vector<MdxTagInfo> tags;
};

bool on_grid(const MdxInfo& info, uint32_t block) { return block % info.units == info.origin; }

constexpr size_t kMdxTableEnd = kMdxTagTable + kMdxMaxTags * kMdxTagEntry;  // 2048

/* Read back from an existing index: the file header fields named in index_write.cpp's
   table, and per tag (tag table entry 0-3 header block, 4-14 name) its header's
   0-3 root, 8 options, 9 key type, 12-13 key length, 14-15 maximum keys, 18-19 entry
   length, 22-23 unique, 24-243 key expression, 762-981 filter. Everything is checked
   before it is used. */
bool read_mdx(IndexHandle* h, MdxInfo* info, std::string* why) {
  int64_t length = u4file_length(&h->file);
  std::string head;
  if (length < static_cast<int64_t>(kMdxTableEnd) || !read_at(h, 0, kMdxTableEnd, &head)) {
    *why = h->path + " is shorter than an index header";
    return false;
  }
  info->units = get16(head, 20);
  info->block_bytes = get16(head, 22);
  info->tag_count = get32(head, kMdxTagCountAt);
  info->next_free = get32(head, kMdxNextFreeAt);
  info->free_head = get32(head, kMdxFreeHeadAt);
  info->counter = get32(head, kMdxCounterAt);
  bool sizes = info->units >= 1 && info->units <= 32 && info->block_bytes == info->units * 512 &&
               info->tag_count <= static_cast<uint32_t>(kMdxMaxTags);
  // The grid is the first tag header's; with no tag, the next free block's.
  if (sizes) info->origin = (info->tag_count > 0 ? get32(head, kMdxTagTable) : info->next_free) % info->units;
  if (!sizes || info->next_free < 4 || !on_grid(*info, info->next_free) ||
      uint64_t(info->next_free) * 512 > static_cast<uint64_t>(length) + 511) {
    *why = h->path + ": the index header is damaged (block size, tag count or next free block)";
    return false;
  }
  for (uint32_t i = 0; i < info->tag_count; ++i) {
    size_t entry = kMdxTagTable + i * kMdxTagEntry;
    MdxTagInfo t;
    t.header_block = get32(head, entry);
    t.def.name = trimmed_text(head.substr(entry + 4, 11));
    if (t.header_block < 4 || t.header_block >= info->next_free || !on_grid(*info, t.header_block) ||
        !read_at(h, uint64_t(t.header_block) * 512, 1024, &t.header)) {
      *why = h->path + ": tag " + t.def.name + " has no readable header";
      return false;
    }
    t.root = get32(t.header, 0);
    t.def.descending = (t.header[8] & 0x08) != 0;
    t.def.type = t.header[9];
    t.def.key_length = static_cast<int>(get16(t.header, 12));
    t.def.max_keys = static_cast<int>(get16(t.header, 14));
    t.def.entry_length = static_cast<int>(get16(t.header, 18));
    t.def.unique = (get16(t.header, 22) & 0x4000) != 0;
    t.def.expression = trimmed_text(t.header.substr(kTagKeyExpression, kTagTextRoom));
    t.def.filter = trimmed_text(t.header.substr(kTagFilter, kTagTextRoom));
    t.geometry = mdx_geometry(t.def, static_cast<int>(info->block_bytes));
    info->tags.push_back(t);
  }
  return true;
}

// The blocks of a tree from root, in any order; false when the walk meets a block out of
// bounds, one reached twice, a count above the block's room or too deep a tree (the
// blocks found so far are kept).
bool tree_blocks(IndexHandle* h, const MdxInfo& info, const MdxGeometry& g, uint32_t root,
                 std::vector<uint32_t>* blocks) {
  std::vector<uint32_t> todo{root};
  std::vector<int> depth{1};
  std::vector<bool> seen(info.next_free, false);
  while (!todo.empty()) {
    uint32_t b = todo.back();
    int d = depth.back();
    todo.pop_back();
    depth.pop_back();
    if (b < 4 || b >= info.next_free || !on_grid(info, b) || d > 40 || seen[b]) return false;
    seen[b] = true;
    blocks->push_back(b);
    std::string image;
    if (!read_at(h, uint64_t(b) * 512, info.block_bytes, &image)) return false;
    size_t k = get16(image, 0);
    size_t e = static_cast<size_t>(std::max(g.entry_length, 4));
    // k entries and the pointer after them lie inside the block.
    if (kBlockEntries + k * e + 4 > info.block_bytes) return false;
    if (get32(image, kBlockEntries + k * e) == 0) continue;  // a leaf
    for (size_t i = 0; i <= k; ++i) {
      todo.push_back(get32(image, kBlockEntries + i * e));
      depth.push_back(d + 1);
    }
  }
  return true;
}

// The free list in chain order, as far as it can be trusted.
std::vector<uint32_t> free_chain(IndexHandle* h, const MdxInfo& info) {
  std::vector<uint32_t> chain;
  std::vector<bool> seen(info.next_free, false);
  uint32_t b = info.free_head;
  while (b != 0 && b >= 4 && b < info.next_free && on_grid(info, b)) {
    if (seen[b]) break;
    seen[b] = true;
    std::string link;
    if (!read_at(h, uint64_t(b) * 512 + 4, 4, &link)) break;
    chain.push_back(b);
    b = get32(link, 0);
  }
  return chain;
}

// Blocks handed to a new tree: off the free list first, then from the end.
struct BlockPlan {
  std::vector<uint32_t> chain;  // the free list
  size_t taken_from_chain = 0;
  uint32_t next_free = 0;
  uint32_t units = 1;
  uint32_t take() {
    if (taken_from_chain < chain.size()) return chain[taken_from_chain++];
    uint32_t b = next_free;
    next_free += units;
    return b;
  }
  uint32_t free_head() const { return taken_from_chain < chain.size() ? chain[taken_from_chain] : 0; }
};

bool write_blocks(IndexHandle* h, const Blocks& blocks, bool past_end, uint32_t end) {
  for (const auto& [n, image] : blocks)
    if ((n >= end) == past_end && !write_at(h, uint64_t(n) * 512, image)) return false;
  return true;
}

// Puts a new tree (and tag header) into the blocks the plan took, none of which any tree
// reaches yet. Write order: 1. the blocks past the old end (the file grows; the header
// does not count them yet); 2. header bytes 32-39, one write: next free block and
// free-list head past every block taken (a kill from here on leaks them, no more);
// 3. the blocks taken off the free list, whose chain links the header no longer reaches.
bool write_new_blocks(IndexHandle* h, const BlockPlan& plan, uint32_t old_end, const Blocks& blocks) {
  std::string claim;
  put32(claim, 0, plan.next_free);
  put32(claim, 4, plan.free_head());
  return write_blocks(h, blocks, true, old_end) && write_at(h, kMdxNextFreeAt, claim) &&
         write_blocks(h, blocks, false, old_end);
}

bool raise_counter(IndexHandle* h, MdxInfo* info) {
  ++info->counter;
  return write_at(h, kMdxCounterAt, u32_bytes(info->counter));
}

std::string level_text(const MdxTree& tree) {
  return std::to_string(tree.depth) + (tree.depth == 1 ? " level" : " levels");
}

bool valid_tag_name(const std::string& name) {
  if (name.empty() || name.size() > 10 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

const char* kOpenNote =
    "note: programs that have the table open now keep the new tag up to date only after they open the table again";
// Version 0x03 is dBASE III and dBASE IV without memo alike; the dBASE III library keeps
// no production index, so its writes leave the tags behind.
const char* kVersion3Note =
    "note: version 0x03: only the dBASE IV library (kolt --lib 4) keeps this index up to date; "
    "writes through the dBASE III library leave it stale";

void progress(JobReport* report, const std::string& what) {
  if (report->progress != nullptr) report->progress(what);
}

int refuse(JobReport* report, const std::string& why) {
  report->why = why;
  return 1;
}

}  // namespace

std::string mdx_name_for(const std::string& dbf) {
  char name[1024];
  if (dbf.size() + 5 > sizeof name) return dbf + ".MDX";
  u4copy_text(name, dbf.c_str(), sizeof name);
  u4name_ext_as_spelled(name, sizeof name, "MDX", 1);
  return name;
}

int add_tag(const std::string& dbf, const std::string& mdx, const TagRequest& request, int wait, JobReport* report) {
  if (!valid_tag_name(request.name))
    return refuse(report, "tag name '" + request.name + "': 1 to 10 letters, digits or _, starting with a letter");
  Session4 s;
  std::string why;
  if (open4(&s, dbf, wait, &why) != 0) return refuse(report, why);
  struct Closer {
    Session4* s;
    ~Closer() { close4(s); }
  } closer{&s};
  // 0x03 is also a dBASE IV table without memo; 0x83 has a dBASE III memo file, and
  // koltdb3 keeps no MDX.
  if (s.version == 0x83)
    return refuse(report, dbf + " is a dBASE III table: it takes NDX files (give a name ending in .NDX)");
  KeyShape shape;
  if (shape4(&s, request.key, request.filter, &shape, &why) != 0) return refuse(report, why);
  if (request.key.size() >= kTagTextRoom || request.filter.size() >= kTagTextRoom)
    return refuse(report, "a key or filter takes at most " + std::to_string(kTagTextRoom - 1) + " characters");
  MdxTagDef def;
  def.name = upper(request.name);
  def.expression = request.key;
  def.filter = request.filter;
  def.type = shape.type;
  def.key_length = shape.key_length;
  def.unique = request.unique;
  def.descending = request.descending;
  std::vector<Entry> entries;

  if (s.production != 1) {
    if (file_exists(mdx))
      return refuse(report, mdx + " exists but the table does not announce it: remove it or move it away first");
    if (keys4(&s, def.expression, def.filter, def.key_length, &entries, &why) != 0) return refuse(report, why);
    sort_mdx_entries(def.type, def.descending, def.unique, &entries);
    // Write order: 1. the whole index file (create_whole: the file appears only whole);
    // 2. the table's production-index byte (1 byte). A kill between them leaves an index
    // the table does not announce, which the libraries never open.
    MdxFile file = mdx_file(s.date, 2, {def}, {entries});
    if (!create_whole(mdx, file.bytes, &why)) return refuse(report, why);
    if (announce4(&s, &why) != 0) return refuse(report, why);
    report->lines.push_back("created " + mdx + " (blocks of 1024 bytes) and announced it in " + dbf);
    report->lines.push_back("tag " + def.name + ": " + std::to_string(entries.size()) + " keys, " +
                            level_text(file.tags[0].tree));
    report->lines.push_back(kOpenNote);
    if (s.version == 0x03) report->lines.push_back(kVersion3Note);
    return 0;
  }

  IndexHandle h;
  if (!open_index(&h, mdx, wait, &why)) return refuse(report, why);
  MdxInfo info;
  if (!read_mdx(&h, &info, &why)) return refuse(report, why + "; kolt reindex rebuilds it");
  if (info.tag_count >= static_cast<uint32_t>(kMdxMaxTags))
    return refuse(report, mdx + " already holds " + std::to_string(kMdxMaxTags) + " tags, the most an index takes");
  for (const MdxTagInfo& t : info.tags)
    if (upper(t.def.name) == def.name) return refuse(report, mdx + " already has a tag " + def.name);
  koltcheck::IndexReport check = koltcheck::check_index(mdx, static_cast<uint32_t>(s.records));
  if (!check.sound())
    return refuse(report, mdx + " has problems (" + check.problems.front() + "): kolt reindex rebuilds it first");
  if (keys4(&s, def.expression, def.filter, def.key_length, &entries, &why) != 0) return refuse(report, why);
  sort_mdx_entries(def.type, def.descending, def.unique, &entries);

  MdxGeometry g = mdx_geometry(def, static_cast<int>(info.block_bytes));
  BlockPlan plan{free_chain(&h, info), 0, info.next_free, info.units};
  // The tag header takes whole blocks at the end (it needs at least 1024 bytes at once).
  uint32_t header_block = plan.next_free;
  plan.next_free += static_cast<uint32_t>(mdx_header_units(static_cast<int>(info.units)));
  Blocks blocks;
  MdxTree tree;
  uint32_t root = mdx_build_tree(g, entries, static_cast<int>(info.units), [&]() { return plan.take(); }, &blocks, &tree);
  blocks.emplace_back(header_block, mdx_tag_header(def, g, root, static_cast<int>(info.block_bytes)));
  std::string entry(kMdxTagEntry, '\0');
  put32(entry, 0, header_block);
  entry.replace(4, def.name.size(), def.name);
  entry[20] = def.type;
  // Write order: 1-3. the tree and tag header blocks (write_new_blocks; not reachable
  // yet); 4. the tag-table entry (beyond the tag count, not read yet); 5. the tag count
  // (bytes 28-31): the tag exists; 6. the change counter, so that other programs re-read.
  bool ok = write_new_blocks(&h, plan, info.next_free, blocks) &&
            write_at(&h, kMdxTagTable + info.tag_count * kMdxTagEntry, entry) &&
            write_at(&h, kMdxTagCountAt, u32_bytes(info.tag_count + 1)) && raise_counter(&h, &info);
  if (!ok) return refuse(report, "cannot write " + mdx + "; kolt repair gives back blocks a failed write leaves");
  report->lines.push_back("tag " + def.name + ": " + std::to_string(entries.size()) + " keys, " + level_text(tree) +
                          ", added to " + mdx);
  report->lines.push_back(kOpenNote);
  if (s.version == 0x03) report->lines.push_back(kVersion3Note);
  return 0;
}

int make_ndx(const std::string& dbf, const std::string& ndx, const std::string& key, bool unique, int wait,
             JobReport* report) {
  Session3 s;
  std::string why;
  if (open3(&s, dbf, wait, &why) != 0) return refuse(report, why);
  struct Closer {
    Session3* s;
    ~Closer() { close3(s); }
  } closer{&s};
  if (file_exists(ndx)) return refuse(report, ndx + " exists: kolt reindex --index " + ndx + " rebuilds it");
  KeyShape shape;
  if (shape3(&s, key, &shape, &why) != 0) return refuse(report, why);
  NdxDef def;
  def.expression = key;
  def.numeric = shape.type != 'C';
  def.key_length = shape.key_length;
  def.unique = unique;
  std::vector<Entry> entries;
  if (keys3(&s, key, def.numeric, def.key_length, &entries, &why) != 0) return refuse(report, why);
  sort_ndx_entries(def.numeric, def.unique, &entries);
  if (!create_whole(ndx, ndx_file(def, entries), &why)) return refuse(report, why);
  report->lines.push_back("created " + ndx + ": " + std::to_string(entries.size()) + " keys of " +
                          std::to_string(def.key_length) + " bytes (" + (def.numeric ? "numeric" : "character") + ")");
  return 0;
}

namespace {

// How a rebuild runs: every tag (reindex), or only the stale and damaged ones, which a
// dry run only names (repair).
struct Mode {
  bool repair = false;
  bool apply = true;
  bool* found = nullptr;  // repair: set when something is (or would be) changed
};

std::vector<uint32_t> records_of(const std::vector<Entry>& entries) {
  std::vector<uint32_t> out;
  for (const Entry& e : entries) out.push_back(e.record);
  return out;
}

std::vector<std::string> keys_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.key);
  return out;
}

// Why a tag the checker walked differs from the one its records make; "" when it does not.
std::string tag_fault(const koltcheck::IndexReport& check, const std::string& name, const std::vector<Entry>& entries) {
  for (const std::string& p : check.problems)
    if (p.compare(0, 5 + name.size(), "tag " + name + " ") == 0 || p.compare(0, 5 + name.size(), "tag " + name + ":") == 0)
      return "damaged (" + p + ")";
  for (const koltcheck::TagReport& t : check.tags)
    if (upper(t.name) == upper(name))
      return t.records == records_of(entries) && t.keys == keys_of(entries) ? "" : "stale (its entries differ from the records)";
  return "not readable";
}

bool rebuild_free_list(IndexHandle* h, MdxInfo* info, Mode mode, JobReport* report);

// Rebuilds every tag of an open production index in place.
int reindex_mdx(Session4* s, const std::string& mdx, int wait, JobReport* report, Mode mode = Mode()) {
  std::string why;
  IndexHandle h;
  if (!open_index(&h, mdx, wait, &why)) return refuse(report, why);
  MdxInfo info;
  if (!read_mdx(&h, &info, &why)) return refuse(report, why);
  // Every key and filter is checked before anything is written.
  std::vector<KeyShape> shapes(info.tags.size());
  for (size_t i = 0; i < info.tags.size(); ++i) {
    MdxTagInfo& t = info.tags[i];
    if (shape4(s, t.def.expression, t.def.filter, &shapes[i], &why) != 0)
      return refuse(report, "tag " + t.def.name + ": " + why);
  }
  // Who uses each block now: the blocks only an old tree uses are freed after its switch.
  std::vector<std::vector<uint32_t>> old_blocks(info.tags.size());
  std::vector<bool> old_sound(info.tags.size());
  std::vector<uint32_t> used = free_chain(&h, info);
  for (size_t i = 0; i < info.tags.size(); ++i) {
    const MdxTagInfo& t = info.tags[i];
    for (uint32_t u = 0; u < static_cast<uint32_t>(mdx_header_units(static_cast<int>(info.units))); ++u)
      used.push_back(t.header_block + u);
    old_sound[i] = t.def.entry_length >= t.def.key_length + 4 && t.def.key_length > 0 &&
                   tree_blocks(&h, info, t.geometry, t.root, &old_blocks[i]);
    used.insert(used.end(), old_blocks[i].begin(), old_blocks[i].end());
  }
  std::sort(used.begin(), used.end());
  koltcheck::IndexReport check;
  if (mode.repair) check = koltcheck::check_index(mdx, static_cast<uint32_t>(s->records));

  for (size_t i = 0; i < info.tags.size(); ++i) {
    MdxTagInfo& t = info.tags[i];
    MdxTagDef def = t.def;
    def.type = shapes[i].type;
    def.key_length = shapes[i].key_length;
    // The header's sizes stay when they suit the key; else the tag gets fresh ones and a
    // whole new header.
    int room = (static_cast<int>(info.block_bytes) - 12) / std::max(def.entry_length, 1);
    bool same = t.def.type == def.type && t.def.key_length == def.key_length &&
                t.def.entry_length >= def.key_length + 4 && t.def.max_keys >= 2 && t.def.max_keys <= room;
    if (!same) def.max_keys = def.entry_length = 0;
    MdxGeometry g = mdx_geometry(def, static_cast<int>(info.block_bytes));
    progress(report, "tag " + t.def.name);
    std::vector<Entry> entries;
    if (keys4(s, def.expression, def.filter, def.key_length, &entries, &why) != 0)
      return refuse(report, "tag " + t.def.name + ": " + why);
    sort_mdx_entries(def.type, def.descending, def.unique, &entries);
    if (mode.repair) {
      std::string fault = tag_fault(check, t.def.name, entries);
      if (fault.empty() && same) continue;
      if (fault.empty()) fault = "header sizes do not suit its key";
      *mode.found = true;
      if (!mode.apply) {
        report->lines.push_back("tag " + t.def.name + ": " + fault + ": would be rebuilt");
        continue;
      }
      report->lines.push_back("tag " + t.def.name + ": " + fault + ": rebuilt");
    }
    BlockPlan plan{free_chain(&h, info), 0, info.next_free, info.units};
    Blocks blocks;
    MdxTree tree;
    uint32_t root = mdx_build_tree(g, entries, static_cast<int>(info.units), [&]() { return plan.take(); }, &blocks, &tree);
    // Write order: 1-3. the new tree (write_new_blocks; no tree reaches it yet); 4. the
    // root switch, one 4-byte write (a header whose sizes change, one write of it): a
    // kill before it leaves the old tree, after it the new one; 5. the change counter, so
    // that other programs re-read; 6. each old block (only this tree used it) zeroed
    // with the next freed block at 4-7, and 7. the free-list head (36-39): a kill before
    // 7 leaks them.
    std::string header = same ? u32_bytes(root) : mdx_tag_header(def, g, root, static_cast<int>(info.block_bytes));
    bool ok = write_new_blocks(&h, plan, info.next_free, blocks) &&
              write_at(&h, uint64_t(t.header_block) * 512, header) && raise_counter(&h, &info);
    info.next_free = plan.next_free;
    info.free_head = plan.free_head();
    size_t freed = 0;
    if (ok && old_sound[i]) {
      std::vector<uint32_t> give;
      for (uint32_t b : old_blocks[i]) {
        auto range = std::equal_range(used.begin(), used.end(), b);
        if (range.second - range.first == 1) give.push_back(b);
      }
      uint32_t head = info.free_head;
      for (uint32_t b : give) {
        std::string image(info.block_bytes, '\0');
        put32(image, 4, head);
        ok = ok && write_at(&h, uint64_t(b) * 512, image);
        head = b;
      }
      ok = ok && write_at(&h, kMdxFreeHeadAt, u32_bytes(head));
      if (ok) info.free_head = head;
      freed = give.size();
    }
    if (!ok) return refuse(report, "cannot write " + mdx + "; kolt repair gives back blocks a failed write leaves");
    report->lines.push_back("tag " + t.def.name + ": " + std::to_string(entries.size()) + " keys, " + level_text(tree) +
                            (same ? "" : ", header sizes renewed") + ", " + std::to_string(freed) +
                            " old blocks freed");
  }
  if (mode.repair) {
    // The free list again from scratch: every block no tree or tag header uses.
    MdxInfo now;
    if (!read_mdx(&h, &now, &why)) return refuse(report, why);
    if (!rebuild_free_list(&h, &now, mode, report)) return refuse(report, "cannot write " + mdx);
  }
  return 0;
}

// The free list made of every block that no tag header and no tree uses (leaked blocks
// come back, a damaged chain is replaced). Nothing is done when a tree cannot be walked
// soundly: its blocks cannot be told from free ones.
// Write order: 1. each free block zeroed with the next one's number at 4-7, the last
// first, so that every block written leads only to blocks already written; 2. the head
// (36-39), one write; 3. the change counter. A kill before 2 leaves the old chain, whose
// links lead either to old links or into the new, whole part of the chain.
bool rebuild_free_list(IndexHandle* h, MdxInfo* info, Mode mode, JobReport* report) {
  std::vector<uint32_t> used;
  for (const MdxTagInfo& t : info->tags) {
    for (uint32_t u = 0; u < static_cast<uint32_t>(mdx_header_units(static_cast<int>(info->units))); ++u)
      used.push_back(t.header_block + u);
    if (!tree_blocks(h, *info, t.geometry, t.root, &used)) {
      report->lines.push_back("free list: left as it is (tag " + t.def.name + " cannot be walked)");
      return true;
    }
  }
  std::sort(used.begin(), used.end());
  std::vector<uint32_t> want;
  uint32_t first = 4;
  while (!on_grid(*info, first)) ++first;
  for (uint32_t b = first; b < info->next_free; b += info->units)
    if (!std::binary_search(used.begin(), used.end(), b)) want.push_back(b);
  std::vector<uint32_t> chain = free_chain(h, *info);
  bool chain_whole = chain.empty() ? info->free_head == 0 : true;
  std::vector<uint32_t> sorted_chain = chain;
  std::sort(sorted_chain.begin(), sorted_chain.end());
  if (sorted_chain == want && chain_whole) return true;
  *mode.found = true;
  size_t back = 0;
  for (uint32_t b : want)
    if (!std::binary_search(sorted_chain.begin(), sorted_chain.end(), b)) ++back;
  std::string what = std::to_string(back) + " blocks no tree uses, free list of " + std::to_string(want.size()) +
                     " blocks";
  if (!mode.apply) {
    report->lines.push_back("free list: " + what + ": would be rebuilt");
    return true;
  }
  uint32_t next = 0;
  for (size_t i = want.size(); i-- > 0;) {
    std::string image(info->block_bytes, '\0');
    put32(image, 4, next);
    if (!write_at(h, uint64_t(want[i]) * 512, image)) return false;
    next = want[i];
  }
  if (!write_at(h, kMdxFreeHeadAt, u32_bytes(next)) || !raise_counter(h, info)) return false;
  report->lines.push_back("free list: " + what + ": rebuilt");
  return true;
}

struct NdxInfo {
  std::string header;
  NdxDef def;
  NdxGeometry geometry{};
  uint32_t root = 0;
  uint32_t next_free = 0;
  bool sound = false;  // geometry acceptable
};

/* Read back from an existing NDX: the header fields of index_write.cpp's table. */
bool read_ndx(IndexHandle* h, NdxInfo* info, std::string* why) {
  int64_t length = u4file_length(&h->file);
  if (length < kNdxBlock || !read_at(h, 0, kNdxBlock, &info->header)) {
    *why = h->path + " is shorter than an index header";
    return false;
  }
  const std::string& b = info->header;
  info->root = get32(b, 0);
  info->next_free = get32(b, 4);
  info->def.version = get32(b, 8);
  info->def.key_length = static_cast<int>(get16(b, 12));
  info->def.keys_per_block = static_cast<int>(get16(b, 14));
  info->def.numeric = get16(b, 16) != 0;
  info->def.entry_size = static_cast<int>(get16(b, 18));
  info->def.unique = get16(b, 22) != 0;
  size_t end = b.find('\0', 24);
  if (end == std::string::npos || end > 24 + static_cast<size_t>(kNdxMaxExpression)) {
    *why = h->path + ": the key expression in its header is not terminated";
    return false;
  }
  info->def.expression = trimmed_text(b.substr(24, end - 24));
  const NdxDef& d = info->def;
  info->sound = d.key_length >= 1 && d.key_length <= kNdxMaxKey && d.keys_per_block >= 4 && d.keys_per_block <= 50 &&
                d.entry_size >= d.key_length + 8 && d.keys_per_block * d.entry_size <= kNdxBlock - 8 &&
                (!d.numeric || d.key_length == 8);
  uint64_t blocks = static_cast<uint64_t>(length) / kNdxBlock;
  // A next free block the file cannot have is replaced by the file's own block count.
  if (info->next_free < 2 || info->next_free > blocks + 1 || info->next_free > 0x7FFFFFu)
    info->next_free = static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(blocks, 0x7FFFFFu), 1));
  info->geometry = ndx_geometry(d);
  return true;
}

// Blocks of the tree from the root (as far as it can be walked soundly).
std::vector<uint32_t> ndx_tree_nodes(IndexHandle* h, const NdxInfo& info) {
  std::vector<uint32_t> nodes;
  if (!info.sound) return nodes;
  std::vector<std::pair<uint32_t, int>> todo{{info.root, 1}};
  std::vector<bool> seen(info.next_free, false);
  size_t e = static_cast<size_t>(info.def.entry_size);
  while (!todo.empty()) {
    auto [b, depth] = todo.back();
    todo.pop_back();
    if (b < 1 || b >= info.next_free || depth > 40 || seen[b]) continue;
    seen[b] = true;
    std::string image;
    if (!read_at(h, uint64_t(b) * kNdxBlock, kNdxBlock, &image)) continue;
    nodes.push_back(b);
    size_t k = get16(image, 0);
    if (k > static_cast<size_t>(info.def.keys_per_block)) continue;
    if (get32(image, 4) == 0) continue;  // a leaf
    for (size_t i = 0; i <= k; ++i) todo.push_back({get32(image, 4 + i * e), depth + 1});
  }
  return nodes;
}

int reindex_ndx(Session3* s, const std::string& ndx, int wait, JobReport* report, Mode mode = Mode()) {
  std::string why;
  IndexHandle h;
  if (!open_index(&h, ndx, wait, &why)) return refuse(report, why);
  NdxInfo info;
  if (!read_ndx(&h, &info, &why)) return refuse(report, why);
  KeyShape shape;
  if (shape3(s, info.def.expression, &shape, &why) != 0) return refuse(report, ndx + ": " + why);
  NdxDef def = info.def;
  // A character index of dates (other programs write such files) stays one.
  bool fits = info.sound && ((shape.type == 'C' && !def.numeric && def.key_length == shape.key_length) ||
                             (shape.type == 'N' && def.numeric) ||
                             (shape.type == 'D' && (def.numeric || def.key_length == 8)));
  if (!fits) {
    def.numeric = shape.type != 'C';
    def.key_length = shape.key_length;
    def.entry_size = def.keys_per_block = 0;
  }
  def.version = info.def.version + 1;
  def.fill = 0;
  NdxGeometry g = ndx_geometry(def);
  progress(report, ndx);
  std::vector<Entry> entries;
  if (keys3(s, def.expression, def.numeric, def.key_length, &entries, &why) != 0) return refuse(report, ndx + ": " + why);
  sort_ndx_entries(def.numeric, def.unique, &entries);
  if (mode.repair) {
    std::map<uint32_t, std::string> expected;
    for (const Entry& e : entries) expected.emplace(e.record, e.key);
    koltcheck::NdxReport check = koltcheck::check_ndx(ndx, static_cast<uint32_t>(s->records), &expected);
    bool keys_same = check.sound() && check.records == records_of(entries) && check.keys == keys_of(entries);
    if (fits && keys_same) return 0;
    *mode.found = true;
    std::string fault = !fits ? "header does not suit its key" : !check.sound() ? "damaged (" + check.problems.front() + ")"
                                                                              : "stale (its entries differ from the records)";
    report->lines.push_back(ndx + ": " + fault + (mode.apply ? ": rebuilt" : ": would be rebuilt"));
    if (!mode.apply) return 0;
  }
  // Space: the nodes no tree reaches, lowest first, then past the end.
  std::vector<uint32_t> live = ndx_tree_nodes(&h, info);
  std::sort(live.begin(), live.end());
  std::vector<uint32_t> spare;
  for (uint32_t b = 1; b < info.next_free; ++b)
    if (!std::binary_search(live.begin(), live.end(), b)) spare.push_back(b);
  size_t next_spare = 0;
  uint32_t next_free = info.next_free;
  Blocks blocks;
  uint32_t root = ndx_build_tree(g, entries, [&]() { return next_spare < spare.size() ? spare[next_spare++] : next_free++; },
                                 &blocks);
  // Write order: 1. the new nodes, into nodes no tree reaches or past the end (a kill
  // leaves the old tree whole); 2. the header: root, next free block and change counter
  // in one 12-byte write (the whole header when its sizes were renewed).
  std::string header = ndx_header(def, g, root, next_free);
  if (fits) {
    header = header.substr(0, 12);
  } else {
    header.replace(280, std::string::npos, info.header.substr(280));
  }
  if (!write_blocks(&h, blocks, true, 0) || !write_at(&h, 0, header)) return refuse(report, "cannot write " + ndx);
  report->lines.push_back(ndx + ": " + std::to_string(entries.size()) + " keys" + (fits ? "" : ", header sizes renewed") +
                          ", " + std::to_string(next_free) + " blocks in the file");
  return 0;
}

// ---- repair: the data file's count and the memo file ----

// The header's record count (bytes 4-7) against the records the file's length holds.
bool repair_count(Session4* s, Mode mode, JobReport* report) {
  unsigned char stored[4];
  if (u4file_read(&s->data->file, 4, stored, 4) != 0) return false;
  uint32_t count = uint32_t(stored[0]) | uint32_t(stored[1]) << 8 | uint32_t(stored[2]) << 16 | uint32_t(stored[3]) << 24;
  if (count == static_cast<uint32_t>(s->records)) return true;
  *mode.found = true;
  std::string what = "record count in the header is " + std::to_string(count) + ", the file holds " +
                     std::to_string(s->records);
  if (!mode.apply) {
    report->lines.push_back(s->path + ": " + what + ": would be set");
    return true;
  }
  // One 4-byte write.
  std::string b = u32_bytes(static_cast<uint32_t>(s->records));
  if (u4file_write(&s->data->file, 4, b.data(), 4) != 0) return false;
  report->lines.push_back(s->path + ": " + what + ": set");
  return true;
}

// The memo block numbers the records hold (0: none), read by the engine record by record.
bool memo_references(Session4* s, std::vector<uint32_t>* blocks) {
  DataFile* d = s->data;
  for (int32_t n = 1; n <= s->records; ++n) {
    if (d4read_record(d, n) != 0) return false;
    for (int i = 0; i < d->field_count; ++i) {
      const Field& f = d->fields[i];
      if (f.type != 'M') continue;
      std::string text(d->record + f.offset, f.length);
      long b = std::strtol(text.c_str(), nullptr, 10);
      if (b > 0) blocks->push_back(static_cast<uint32_t>(b));
    }
  }
  return true;
}

// Opens a memo file and reads the first header_bytes of it: false, with the reason in
// the report, when it cannot be opened or is shorter than min_length.
bool open_memo(IndexHandle* h, const std::string& dbt, size_t header_bytes, int64_t min_length, std::string* head,
               int64_t* length, JobReport* report) {
  h->path = dbt;
  h->status.open_error = 1;
  if (u4file_open(&h->file, &h->status, dbt.c_str()) != 0) {
    report->lines.push_back(dbt + ": cannot be opened; left as it is");
    return false;
  }
  *length = u4file_length(&h->file);
  if (*length < min_length || !read_at(h, 0, header_bytes, head)) {
    report->lines.push_back(dbt + ": no usable header; left as it is");
    h->status.error_code = 0;
    u4file_close(&h->file);
    return false;
  }
  return true;
}

/* dBASE IV memo file (read and written here):
     header (block 0): 0-3 first free run (the first block past the end when none),
                       4-7 left as it is, 20-21 block size in bytes
     memo at block b:  0-1 FF FF, 2-3 text offset, 4-7 stored length (text + 8); it takes
                       ceil(stored length / block size) blocks
     free run:         0-3 next free run (the last: the first block past the end),
                       4-7 its number of blocks
   The chain is rebuilt from the memos the records reference: every other block is free.
   Write order: 1. each run's 8 bytes, the last run first, so that every run written
   leads only to runs already written; 2. header bytes 0-3, one write. A kill before 2
   leaves the old chain, whose runs lead either to old runs or into the new chain; the
   memos are never written. */
bool repair_memo4(Session4* s, const std::string& dbt, Mode mode, JobReport* report) {
  IndexHandle h;
  std::string head;
  int64_t length = 0;
  if (!open_memo(&h, dbt, 24, 24, &head, &length, report) || get16(head, 20) == 0) {
    if (u4file_is_open(&h.file)) report->lines.push_back(dbt + ": no usable header; left as it is");
    return true;
  }
  uint64_t bs = get16(head, 20);
  uint64_t end = (static_cast<uint64_t>(length) + bs - 1) / bs;
  std::vector<uint32_t> refs;
  if (!memo_references(s, &refs)) return false;
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  // Blocks in use: the header and every memo a record references (a memo whose header
  // is unreadable keeps its first block, so that nothing writes over what is there).
  std::vector<std::pair<uint64_t, uint64_t>> used{{0, (24 + bs - 1) / bs}};
  for (uint32_t b : refs) {
    std::string mh;
    uint64_t blocks = 1;
    if (b < end && read_at(&h, uint64_t(b) * bs, 8, &mh)) {
      uint64_t stored = get32(mh, 4);
      if (get16(mh, 0) == 0xFFFF && stored >= 8 && stored < 65535) blocks = (stored + bs - 1) / bs;
    }
    used.push_back({b, blocks});
  }
  std::sort(used.begin(), used.end());
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // (first block, count)
  uint64_t at = 0;
  for (const auto& [b, count] : used) {
    if (b > at && at < end) runs.push_back({at, std::min(b, end) - at});
    at = std::max(at, b + count);
  }
  if (at < end) runs.push_back({at, end - at});
  // The chain as it stands, when it can be followed.
  std::vector<std::pair<uint64_t, uint64_t>> chain;
  uint64_t next = get32(head, 0);
  bool whole = true;
  for (uint64_t current = 0; next < end; ) {
    std::string entry;
    if (next <= current || !read_at(&h, next * bs, 8, &entry)) {
      whole = false;
      break;
    }
    chain.push_back({next, get32(entry, 4)});
    current = next;
    next = get32(entry, 0);
  }
  if (whole && chain == runs) return true;
  *mode.found = true;
  uint64_t free_blocks = 0;
  for (const auto& r : runs) free_blocks += r.second;
  std::string what = "free chain of " + std::to_string(chain.size()) + " runs" + (whole ? "" : " (broken)") +
                     " against " + std::to_string(runs.size()) + " runs of " + std::to_string(free_blocks) +
                     " blocks no memo uses (" + std::to_string(refs.size()) + " memos kept)";
  if (!mode.apply) {
    report->lines.push_back(dbt + ": " + what + ": would be rebuilt");
    return true;
  }
  uint64_t link = end;
  for (size_t i = runs.size(); i-- > 0;) {
    std::string entry;
    put32(entry, 0, static_cast<uint32_t>(link));
    put32(entry, 4, static_cast<uint32_t>(runs[i].second));
    if (!write_at(&h, runs[i].first * bs, entry)) return false;
    link = runs[i].first;
  }
  if (!write_at(&h, 0, u32_bytes(static_cast<uint32_t>(link)))) return false;
  report->lines.push_back(dbt + ": " + what + ": rebuilt");
  return true;
}

/* dBASE III memo file: header 0-3 the next free block; a text starts at its block and
   ends with 0x1A (512-byte blocks). The next free block must lie past every text the
   records reference, or the next text written would overwrite one. One 4-byte write. */
bool repair_memo3(Session4* s, const std::string& dbt, Mode mode, JobReport* report) {
  IndexHandle h;
  std::string head;
  int64_t length = 0;
  if (!open_memo(&h, dbt, 4, 512, &head, &length, report)) return true;
  std::vector<uint32_t> refs;
  if (!memo_references(s, &refs)) return false;
  uint64_t needed = 1;
  for (uint32_t b : refs) {
    uint64_t at = uint64_t(b) * 512, stop = static_cast<uint64_t>(length);
    std::string chunk;
    for (uint64_t p = at; p < stop; p += 4096) {
      if (!read_at(&h, p, static_cast<size_t>(std::min<uint64_t>(4096, stop - p)), &chunk)) break;
      size_t mark = chunk.find('\x1A');
      if (mark != std::string::npos) {
        stop = p + mark + 1;
        break;
      }
    }
    needed = std::max(needed, (std::max(stop, at + 1) + 511) / 512);
  }
  uint32_t next = get32(head, 0);
  if (next >= needed) return true;
  *mode.found = true;
  std::string what = "next free block " + std::to_string(next) + " lies inside a text (the texts reach block " +
                     std::to_string(needed) + ")";
  if (!mode.apply) {
    report->lines.push_back(dbt + ": " + what + ": would be set");
    return true;
  }
  if (!write_at(&h, 0, u32_bytes(static_cast<uint32_t>(needed)))) return false;
  report->lines.push_back(dbt + ": " + what + ": set to " + std::to_string(needed));
  return true;
}

// Every NDX file named, under one dBASE III session (after the dBASE IV one has ended:
// two opens of the table in one process would refuse each other's locks).
int ndx_pass(const std::string& dbf, const std::vector<std::string>& ndx_files, int wait, JobReport* report, Mode mode) {
  if (ndx_files.empty()) return 0;
  Session3 s;
  std::string why;
  if (open3(&s, dbf, wait, &why) != 0) return refuse(report, why);
  int r = 0;
  for (const std::string& ndx : ndx_files)
    if (r == 0) r = reindex_ndx(&s, ndx, wait, report, mode);
  close3(&s);
  return r;
}

}  // namespace

int repair(const std::string& dbf, const std::string& mdx, const std::string& dbt,
           const std::vector<std::string>& ndx_files, bool apply, int wait, JobReport* report, bool* found) {
  *found = false;
  Mode mode;
  mode.repair = true;
  mode.apply = apply;
  mode.found = found;
  {
    Session4 s;
    std::string why;
    if (open4(&s, dbf, wait, &why) != 0) return refuse(report, why);
    bool ok = repair_count(&s, mode, report);
    if (ok && !dbt.empty())
      ok = s.version == 0x83 ? repair_memo3(&s, dbt, mode, report) : repair_memo4(&s, dbt, mode, report);
    int r = ok ? 0 : refuse(report, "cannot write " + dbf + " or its memo file");
    if (r == 0 && !mdx.empty()) r = reindex_mdx(&s, mdx, wait, report, mode);
    close4(&s);
    if (r != 0) return r;
  }
  return ndx_pass(dbf, ndx_files, wait, report, mode);
}

int reindex(const std::string& dbf, const std::string& mdx, const std::vector<std::string>& ndx_files, int wait,
            JobReport* report) {
  if (mdx.empty() && ndx_files.empty())
    return refuse(report, dbf + " announces no production index and no --index file was given: nothing to rebuild");
  if (!mdx.empty()) {
    Session4 s;
    std::string why;
    if (open4(&s, dbf, wait, &why) != 0) return refuse(report, why);
    int r = reindex_mdx(&s, mdx, wait, report);
    close4(&s);
    if (r != 0) return r;
  }
  return ndx_pass(dbf, ndx_files, wait, report, Mode());
}

}  // namespace koltwrite
