#include "write/index_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/file.h"
#include "base/names.h"
#include "check/index_check.h"
#include "table/lock_regions.h"
#include "write/index_write.h"
#include "write/table_keys.h"

namespace koltwrite {

namespace {

// An index file open for reading and writing through the file layer (the libraries'
// own), under its whole-file lock.
struct IndexHandle {
  BaseStatus status{};
  DiskFile file{};
  std::string path;
};

bool open_index(IndexHandle* h, const std::string& path, int wait, std::string* why) {
  h->path = path;
  h->status.open_error = 1;
  h->file.handle = -1;
  if (u4file_open(&h->file, &h->status, path.c_str()) != 0) {
    *why = "cannot open " + path;
    return false;
  }
  int r = u4file_lock_timed(&h->file, LOCK_REGION_BASE, LOCK_REGION_ALL, wait != 0, wait);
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
  std::vector<MdxTagInfo> tags;
};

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
  if (info->units < 1 || info->units > 32 || info->block_bytes != info->units * 512 ||
      info->tag_count > static_cast<uint32_t>(kMdxMaxTags) || info->next_free < 4 ||
      info->next_free % info->units != 0 || uint64_t(info->next_free) * 512 > static_cast<uint64_t>(length) + 511) {
    *why = h->path + ": the index header is damaged (block size, tag count or next free block)";
    return false;
  }
  for (uint32_t i = 0; i < info->tag_count; ++i) {
    size_t entry = kMdxTagTable + i * kMdxTagEntry;
    MdxTagInfo t;
    t.header_block = get32(head, entry);
    t.def.name = trimmed_text(head.substr(entry + 4, 11));
    if (t.header_block < 4 || t.header_block >= info->next_free ||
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
  size_t room = (info.block_bytes - kBlockEntries) / static_cast<size_t>(std::max(g.entry_length, 4));
  while (!todo.empty()) {
    uint32_t b = todo.back();
    int d = depth.back();
    todo.pop_back();
    depth.pop_back();
    if (b < 4 || b >= info.next_free || b % info.units != 0 || d > 40) return false;
    if (std::find(blocks->begin(), blocks->end(), b) != blocks->end()) return false;
    blocks->push_back(b);
    std::string image;
    if (!read_at(h, uint64_t(b) * 512, info.block_bytes, &image)) return false;
    size_t k = get16(image, 0);
    if (k >= room) return false;
    size_t e = static_cast<size_t>(g.entry_length);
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
  uint32_t b = info.free_head;
  while (b != 0 && b >= 4 && b < info.next_free && b % info.units == 0 && chain.size() < info.next_free) {
    if (std::find(chain.begin(), chain.end(), b) != chain.end()) break;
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
    return 0;
  }

  IndexHandle h;
  if (!open_index(&h, mdx, wait, &why)) return refuse(report, why);
  struct IndexCloser {
    IndexHandle* h;
    ~IndexCloser() { close_index(h); }
  } index_closer{&h};
  MdxInfo info;
  if (!read_mdx(&h, &info, &why)) return refuse(report, why + "; kolt reindex rebuilds it");
  if (info.tag_count >= static_cast<uint32_t>(kMdxMaxTags))
    return refuse(report, mdx + " already holds " + std::to_string(kMdxMaxTags) + " tags, the most an index takes");
  for (const MdxTagInfo& t : info.tags)
    if (upper(t.def.name) == def.name) return refuse(report, mdx + " already has a tag " + def.name);
  koltcheck::IndexReport check = koltcheck::check_index(mdx, static_cast<uint32_t>(s.records));
  if (!check.ok())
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

// Rebuilds every tag of an open production index in place.
int reindex_mdx(Session4* s, const std::string& mdx, int wait, JobReport* report) {
  std::string why;
  IndexHandle h;
  if (!open_index(&h, mdx, wait, &why)) return refuse(report, why);
  struct IndexCloser {
    IndexHandle* h;
    ~IndexCloser() { close_index(h); }
  } index_closer{&h};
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
    std::vector<Entry> entries;
    if (keys4(s, def.expression, def.filter, def.key_length, &entries, &why) != 0)
      return refuse(report, "tag " + t.def.name + ": " + why);
    sort_mdx_entries(def.type, def.descending, def.unique, &entries);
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
  return 0;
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
  size_t e = static_cast<size_t>(info.def.entry_size);
  while (!todo.empty()) {
    auto [b, depth] = todo.back();
    todo.pop_back();
    if (b < 1 || b >= info.next_free || depth > 40) continue;
    if (std::find(nodes.begin(), nodes.end(), b) != nodes.end()) continue;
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

int reindex_ndx(Session3* s, const std::string& ndx, int wait, JobReport* report) {
  std::string why;
  IndexHandle h;
  if (!open_index(&h, ndx, wait, &why)) return refuse(report, why);
  struct IndexCloser {
    IndexHandle* h;
    ~IndexCloser() { close_index(h); }
  } index_closer{&h};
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
  std::vector<Entry> entries;
  if (keys3(s, def.expression, def.numeric, def.key_length, &entries, &why) != 0) return refuse(report, ndx + ": " + why);
  sort_ndx_entries(def.numeric, def.unique, &entries);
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

}  // namespace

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
  if (!ndx_files.empty()) {
    Session3 s;
    std::string why;
    if (open3(&s, dbf, wait, &why) != 0) return refuse(report, why);
    int r = 0;
    for (const std::string& ndx : ndx_files)
      if (r == 0) r = reindex_ndx(&s, ndx, wait, report);
    close3(&s);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace koltwrite
