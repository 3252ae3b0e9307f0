// NDX header and nodes: decoding and checking what the file says, writing changed nodes
// and the header back in a safe order, and the header lock with its change counter.
#include <cstring>

#include "base/bytes.h"
#include "base/error.h"
#include "base/names.h"
#include "engine3/index3_internal.h"
#include "engine3/list3.h"

namespace {

int header_fault(NdxIndex* index, int code) { return i3fail(index, code); }

int read_at(NdxIndex* index, uint32_t position, void* buffer, uint32_t count) {
  return u4read_at(index->context, &index->file, position, buffer, count);
}
int write_at(NdxIndex* index, uint32_t position, const void* buffer, uint32_t count) {
  return u4write_at(index->context, &index->file, position, buffer, count);
}
int unlock_header(NdxIndex* index) { return u4unlock_bytes(index->context, &index->file, NDX_LOCK_OFFSET, 1); }

}  // namespace

int i3fail(NdxIndex* index, int code) {
  u4error(index->context, code, index->name, nullptr);
  return -1;
}

int i3damaged(NdxIndex* index, int code, const char* text, const char* source, int line) {
  // Only the note is wanted: the engine's own error stays the record of the failure.
  Engine3Context* cx = index->context;
  int saved = u4swap_error(cx, 0);
  u4report_damage(cx, BASE_E_DAMAGED, text, index->name, source, line);
  u4swap_error(cx, saved);
  return i3fail(index, code);
}

int i3decode_header(NdxIndex* index, const unsigned char* bytes, bool same_geometry) {
  uint32_t root = le32(bytes + NDX_HDR_ROOT);
  uint32_t next_free = le32(bytes + NDX_HDR_NEXT_FREE);
  uint16_t key_length = le16(bytes + NDX_HDR_KEY_LENGTH);
  uint16_t keys = le16(bytes + NDX_HDR_KEYS_PER_BLOCK);
  uint16_t numeric = le16(bytes + NDX_HDR_NUMERIC) != 0;
  uint16_t entry_size = le16(bytes + NDX_HDR_ENTRY_SIZE);
  if (key_length < 1 || key_length > NDX_MAX_KEY || keys < 4 || keys > 50 ||
      entry_size < key_length + 8 || keys * entry_size > NDX_BLOCK - 8)
    return I3_DAMAGED(index, "key length, entry size or keys per node do not fit a node"), -1;
  if (next_free < 2 || next_free > NDX_BLOCK_LIMIT || root < 1 || root >= next_free)
    return I3_DAMAGED(index, "root or next free block outside the file's nodes"), -1;
  if (!memchr(bytes + NDX_HDR_EXPRESSION, 0, NDX_MAX_EXPRESSION))
    return I3_DAMAGED(index, "key expression without its end"), -1;
  if (same_geometry && (key_length != index->key_length || keys != index->keys_per_block ||
                        entry_size != index->entry_size || numeric != index->numeric_keys))
    return I3_DAMAGED(index, "key or node geometry changed since the open"), -1;
  // Numeric keys are 8-byte doubles; any other length cannot be compared or stored.
  if (numeric && key_length != 8) {
    I3_DAMAGED(index, "numeric keys not 8 bytes long");
    return header_fault(index, 360);  // the key does not suit the header: as a type mismatch
  }
  memcpy(index->header, bytes, NDX_HEADER);
  index->root_block = root;
  index->next_free_block = next_free;
  index->version = le32(bytes + NDX_HDR_VERSION);
  index->key_length = key_length;
  index->keys_per_block = keys;
  index->numeric_keys = numeric;
  index->entry_size = entry_size;
  index->unique = le16(bytes + NDX_HDR_UNIQUE);
  return 0;
}

uint16_t b3key_count(const NdxBlock* block) { return le16(block->image); }

void b3set_key_count(NdxBlock* block, int count) {
  if (count < 0) count = 0;
  put_le16(block->image, static_cast<uint16_t>(count));
}

unsigned char* b3entry(NdxIndex* index, NdxBlock* block, int i) {
  return block->image + 4 + i * index->entry_size;
}
uint32_t b3child(NdxIndex* index, NdxBlock* block, int i) { return le32(b3entry(index, block, i)); }
uint32_t b3record(NdxIndex* index, NdxBlock* block, int i) {
  return le32(b3entry(index, block, i) + 4);
}
unsigned char* b3key(NdxIndex* index, NdxBlock* block, int i) { return b3entry(index, block, i) + 8; }

bool b4is_leaf_block(NdxIndex* index, NdxBlock* block) { return b3child(index, block, 0) == 0; }

int b4write(NdxIndex* index, NdxBlock* block) {
  if (write_at(index, static_cast<uint32_t>(block->block_number) * NDX_BLOCK, block->image,
              NDX_BLOCK) != 0) {
    return i3fail(index, 160);
  }
  block->dirty = 0;  // only once the node is on disk: a failed write keeps the change
  return 0;
}

namespace {

// Writes the dirty blocks of the path that are new.
int write_new_on_path(NdxIndex* index) {
  for (int i = index->path.depth - 1; i >= 0; --i) {
    NdxBlock* block = index->path.blocks[i];
    if (block->dirty && static_cast<uint32_t>(block->block_number) >= index->first_new_block &&
        b4write(index, block) != 0)
      return -1;
  }
  return 0;
}

// Writes the dirty blocks of a list (walking prev from start) that are new (or not).
int write_list(NdxIndex* index, NdxBlock* start, bool new_nodes) {
  for (NdxBlock* block = start; block != nullptr; block = block->prev) {
    bool is_new = static_cast<uint32_t>(block->block_number) >= index->first_new_block;
    if (block->dirty && is_new == new_nodes && b4write(index, block) != 0) return -1;
  }
  return 0;
}

}  // namespace

int i3write_dirty(NdxIndex* index) {
  // New nodes first: until they are on disk nothing that is on disk points to them.
  if (write_new_on_path(index) != 0) return -1;
  if (write_list(index, index->cache_newest, true) != 0) return -1;
  for (int i = 0; i < index->path.depth; ++i) {
    NdxBlock* block = index->path.blocks[i];
    if (block->dirty && b4write(index, block) != 0) return -1;
  }
  return write_list(index, index->cache_newest, false);
}

int i3new_block_number(NdxIndex* index, uint32_t* number) {
  if (index->file_blocks == 0) {
    int64_t length = u4length(index->context, &index->file);
    if (length < 0) return header_fault(index, 140);
    index->file_blocks = static_cast<uint32_t>((length + NDX_BLOCK - 1) / NDX_BLOCK);
    if (length > static_cast<int64_t>(NDX_BLOCK_LIMIT) * NDX_BLOCK) index->file_blocks = NDX_BLOCK_LIMIT;
  }
  // A header whose next free block lies inside the file would hand out live nodes.
  uint32_t n = index->next_free_block > index->file_blocks ? index->next_free_block : index->file_blocks;
  if (n >= NDX_BLOCK_LIMIT) return header_fault(index, 160);
  *number = n;
  index->next_free_block = n + 1;
  return 0;
}

int i4lock_header(NdxIndex* index, int wait) {
  if (index->header_locked) return 0;
  int r = u4lock_bytes(index->context, &index->file, NDX_LOCK_OFFSET, 1, wait);
  if (r != 0) return r;
  unsigned char bytes[NDX_HEADER];
  if (read_at(index, 0, bytes, NDX_HEADER) != 0) {
    i3fail(index, 140);
    unlock_header(index);
    return -1;
  }
  if (i3decode_header(index, bytes, true) != 0) {
    unlock_header(index);
    return -1;
  }
  index->header_locked = 1;
  index->first_new_block = index->next_free_block;
  index->file_blocks = 0;
  if (static_cast<int32_t>(index->version) != index->last_version) {
    // Another program changed the index: nothing cached can be trusted any more.
    index->last_version = static_cast<int32_t>(index->version);
    b3discard_all(index);
  }
  return 0;
}

int i4release_one(NdxIndex* index) {
  if (!index->header_locked) return 0;
  // Nodes first, then the header with the raised counter, then the lock: another program
  // never sees a counter that promises nodes not yet written. A failed write keeps the
  // lock and the dirty state, so the next release tries again.
  if (i3write_dirty(index) != 0) return -1;
  if (static_cast<int32_t>(index->version) != index->last_version) {
    put_le32(index->header + NDX_HDR_ROOT, index->root_block);
    put_le32(index->header + NDX_HDR_NEXT_FREE, index->next_free_block);
    put_le32(index->header + NDX_HDR_VERSION, index->version);
    if (write_at(index, 0, index->header, NDX_HEADER) != 0) return header_fault(index, 160);
    index->last_version = static_cast<int32_t>(index->version);
  }
  if (unlock_header(index) != 0) return header_fault(index, 450);
  index->header_locked = 0;
  index->first_new_block = index->next_free_block;
  return 0;
}

namespace {

// One node as read: the reason it cannot be what the header says, or null.
const char* node_fault(NdxIndex* index, const unsigned char* image, bool* leaf, uint32_t* first_child) {
  int count = le16(image);
  if (count > index->keys_per_block) return "node holds more keys than the header allows";
  auto entry = [&](int i) { return image + 4 + i * index->entry_size; };
  *leaf = le32(entry(0)) == 0;
  *first_child = le32(entry(0));
  for (int i = 0; i < count; ++i) {
    uint32_t child = le32(entry(i));
    if (*leaf && (child != 0 || static_cast<int32_t>(le32(entry(i) + 4)) < 1))
      return "leaf entry with a child or no record: entries not at the header's entry size";
    if (!*leaf && (child == 0 || child >= index->next_free_block))
      return "branch entry without a node: entries not at the header's entry size";
    // Equal keys out of record order are accepted: other programs write them so.
    if (i > 0 && i3compare(index, entry(i - 1) + 8, entry(i) + 8, index->key_length) > 0)
      return "keys of a node out of order: entries not at the header's entry size";
  }
  if (!*leaf) {
    uint32_t last = le32(entry(count));
    if (last == 0 || last >= index->next_free_block) return "branch without its last child";
  }
  return nullptr;
}

}  // namespace

int i3check_first_nodes(NdxIndex* index) {
  unsigned char image[NDX_BLOCK];
  uint32_t block = index->root_block;
  for (int depth = 0; depth < NDX_MAX_DEPTH; ++depth) {
    if (read_at(index, block * NDX_BLOCK, image, NDX_BLOCK) != 0) return header_fault(index, 140);
    bool leaf = false;
    uint32_t child = 0;
    const char* fault = node_fault(index, image, &leaf, &child);
    if (fault != nullptr) return I3_DAMAGED(index, fault), -1;
    if (leaf) return 0;
    block = child;
  }
  return I3_DAMAGED(index, "left edge of the tree deeper than any tree"), -1;
}

NdxIndex* i3open(Engine3Context* cx, const char* name, const char* open_name) {
  if (strlen(name) >= sizeof(NdxIndex::name)) {
    u4error(cx, 120, name, nullptr);
    return nullptr;
  }
  NdxIndex* index = static_cast<NdxIndex*>(h4take(&cx->index_pool));
  if (index == nullptr) return nullptr;
  index->context = cx;
  u4copy_text(index->name, name, sizeof index->name);
  ascii_upper(index->name);
  if (u4open_shared(cx, &index->file, open_name) != 0) {
    h4free(&cx->index_pool, index);
    return nullptr;
  }
  unsigned char bytes[NDX_HEADER];
  int fault = 0;
  if (read_at(index, 0, bytes, NDX_HEADER) != 0) fault = header_fault(index, 140);
  else if (i3decode_header(index, bytes, false) != 0) fault = -1;
  if (fault) {
    u4file_close(&index->file);
    cx->error_code = 0;
    h4free(&cx->index_pool, index);
    return nullptr;
  }
  index->last_version = static_cast<int32_t>(index->version);
  index->first_new_block = index->next_free_block;
  index->max_cached = cx->max_cached_blocks;
  return index;
}

int i3close(NdxIndex* index, NdxIndex** neighbour) {
  Engine3Context* cx = index->context;
  int result = 0;
  if (cx->eviction_cursor == index) cx->eviction_cursor = nullptr;
  if (b4drop_all(index) != 0 || i4release_one(index) != 0) {
    // What could not be written is given up; the lock never outlives the index.
    result = -1;
    b3discard_all(index);
    if (index->header_locked) unlock_header(index);
    index->header_locked = 0;
  }
  if (u4file_close(&index->file) != 0) result = header_fault(index, 310);
  cx->error_code = 0;
  NdxIndex* left = list3_unlink(index);
  if (neighbour) *neighbour = left;
  h4free(&cx->index_pool, index);
  return result;
}
