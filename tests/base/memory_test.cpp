// Memory blocks, lists, pools and the text and file-name helpers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/names.h"
#include "engine4/context4.h"

// Exercises the memory helpers through their results and the fields they change: raw blocks, the
// growing buffer, intrusive lists, element pools, and the text and file-name functions. List nodes
// live inside the test's own items, so the list calls only relink memory that the test owns. Pools
// hand out fixed-size elements cut from blocks, and creating and releasing them must be paired,
// because shared pools count their users. The text and name tests run tables of cases through
// plain character buffers, some with filler bytes that reveal a write past the stated size.
TEST(Memory, AllocLimitsZeroFillAndGrow) {
  // The limit is 65,535 bytes. Were the size cut to 16 bits, 65,536 would turn into 0 and come
  // back non-null like the empty request below.
  EXPECT_EQ(u4alloc(65536), nullptr);
  void* empty = u4alloc(0);
  EXPECT_NE(empty, nullptr);
  u4free(empty);
  u4free(nullptr);
  unsigned char* big = static_cast<unsigned char*>(u4alloc(65535));
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(big[i], 0) << i;
  u4free(big);

  EngineContext ctx;
  u4engine_init(&ctx);
  void* buffer = nullptr;
  uint16_t size = 0;
  // Growing from a null buffer of size 0 acts as the first allocation. Pointer and size are both
  // passed by address because the call replaces them.
  ASSERT_EQ(u4grow_buffer(&ctx, &buffer, &size, 4), 0);
  EXPECT_EQ(size, 4);
  memcpy(buffer, "abcd", 4);
  // The contents must survive the growth and the added part must be zero: bytes 0 to 3 stay
  // "abcd", and byte 999 is checked as the far end of the new part.
  ASSERT_EQ(u4grow_buffer(&ctx, &buffer, &size, 1000), 0);
  EXPECT_EQ(size, 1000);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), 4), "abcd");
  EXPECT_EQ(static_cast<char*>(buffer)[999], 0);
  EXPECT_EQ(ctx.error_code, 0);
  u4free(buffer);
}

namespace {
// The link has to stay the first member. The walkers cast a ListNode pointer straight back to
// Item, which holds only while both share one address.
struct Item {
  ListNode link;
  int id;
};

// Passing null asks for the first member, and null comes back after the last one, although the
// nodes themselves form a ring. The loop therefore ends without comparing against the start.
std::vector<int> walk(const ListHeader& list) {
  std::vector<int> ids;
  for (ListNode* n = u4list_next(&list, nullptr); n != nullptr; n = u4list_next(&list, n))
    ids.push_back(reinterpret_cast<Item*>(n)->id);
  return ids;
}

// Walks from the last member to the first, so comparing it with walk() shows that both link
// directions agree after an insert.
std::vector<int> walk_back(const ListHeader& list) {
  std::vector<int> ids;
  for (ListNode* n = u4list_prev(&list, nullptr); n != nullptr; n = u4list_prev(&list, n))
    ids.push_back(reinterpret_cast<Item*>(n)->id);
  return ids;
}
}  // namespace

TEST(List, InsertRemoveWalkAndSelection) {
  ListHeader list = {};
  Item items[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
  // A zero-filled header is already a valid empty list, and asking it for a member gives null.
  EXPECT_EQ(u4list_first(&list), nullptr);
  EXPECT_EQ(u4list_next(&list, nullptr), nullptr);
  EXPECT_EQ(u4list_pop(&list), nullptr);

  u4list_append(&list, &items[0].link);
  EXPECT_EQ(walk(list), (std::vector<int>{1}));  // one member: itself, then null
  EXPECT_EQ(items[0].link.next, &items[0].link);
  u4list_append(&list, &items[2].link);
  // Items 1 and 3 are in the list at this point, so 2 goes between them. The last member must stay
  // item 3, which the check on u4list_last confirms.
  u4list_insert_after(&list, &items[0].link, &items[1].link);
  EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(walk_back(list), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(u4list_last(&list), &items[2].link);
  EXPECT_EQ(u4list_first(&list), &items[0].link);

  // Removing the selected member selects its predecessor (circularly).
  list.selected = &items[1].link;
  u4list_remove(&list, &items[1].link);
  EXPECT_EQ(list.selected, &items[0].link);
  list.selected = &items[0].link;
  // Item 1 is the first member, so its predecessor around the ring is the last one, item 3, and
  // the selection moves there.
  u4list_remove(&list, &items[0].link);
  EXPECT_EQ(list.selected, &items[2].link);
  EXPECT_EQ(walk(list), (std::vector<int>{3}));
  // Removing null is ignored: the count stays at 1.
  u4list_remove(&list, nullptr);
  EXPECT_EQ(list.count, 1);
  // Popping the only member must clear last and selected too, or the header would still point at a
  // node that has left the list.
  EXPECT_EQ(u4list_pop(&list), &items[2].link);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.selected, nullptr);
  EXPECT_EQ(list.count, 0);

  // Nodes that were removed earlier can be linked in again without the caller resetting them.
  u4list_append(&list, &items[0].link);
  u4list_append(&list, &items[1].link);
  u4list_insert_after(&list, &items[1].link, &items[3].link);  // after last: becomes last
  EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(u4list_pop(&list), &items[3].link);
  EXPECT_EQ(walk(list), (std::vector<int>{1, 2}));
}

// Shared pools are matched by element size: the second request for 48 bytes returns the first pool
// and adds a user. A private pool has -1 in users and is never matched.
TEST(Pool, SharingUsersAndPrivatePools) {
  MemoryPool* a = u4pool_create(2, 48, 3, false);
  MemoryPool* b = u4pool_create(4, 48, 1, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->users, 2);
  // Sharing keeps the larger of each count: first_count is 4 from (2, 4), and growth_count stays 3
  // from (3, 1).
  EXPECT_EQ(a->first_count, 4);
  EXPECT_EQ(a->growth_count, 3);
  MemoryPool* p = u4pool_create(2, 48, 3, true);
  EXPECT_NE(p, a);
  EXPECT_EQ(p->users, -1);
  // This match also counts as a user, so the pool now has three. The two releases below bring it
  // to one, and it can still hand out an element.
  EXPECT_EQ(u4pool_create(2, 48, 3, false), a);  // never shares a private pool
  u4pool_release(a);
  u4pool_release(a);
  EXPECT_EQ(a->users, 1);
  void* e = u4pool_alloc(a);
  EXPECT_NE(e, nullptr);
  u4pool_release(a);  // last owner: memory freed, the record goes back to the spares
  // A private pool is freed by its first release; a fresh shared pool of that size is new.
  void* pe = u4pool_alloc(p);
  EXPECT_NE(pe, nullptr);
  u4pool_release(p);
  MemoryPool* c = u4pool_create(1, 48, 1, false);
  EXPECT_EQ(c->users, 1);
  // Creating a pool allocates no block; chunks stays at 0 until an element is asked for.
  EXPECT_EQ(c->chunks.count, 0);
  u4pool_release(c);
  u4pool_release(nullptr);
  EXPECT_EQ(u4pool_alloc(nullptr), nullptr);
}

TEST(Pool, OrderReuseGrowthAndZeroing) {
  MemoryPool* pool = u4pool_create(3, 40, 2, true);
  ASSERT_NE(pool, nullptr);
  unsigned char* e1 = static_cast<unsigned char*>(u4pool_alloc(pool));
  unsigned char* e2 = static_cast<unsigned char*>(u4pool_alloc(pool));
  unsigned char* e3 = static_cast<unsigned char*>(u4pool_alloc(pool));
  // Descending addresses within a fresh block, one element size apart.
  EXPECT_EQ(e1 - e2, 40);
  EXPECT_EQ(e2 - e3, 40);
  EXPECT_EQ(pool->chunks.count, 1);
  // Dirties the element so that the zero check further down proves u4pool_alloc_zero clears reused
  // memory, not just memory that was fresh.
  memset(e2, 0xAB, 40);
  // e2 is freed before e1, so e1 comes back first and e2 second.
  u4pool_free(pool, e2);
  u4pool_free(pool, e1);
  EXPECT_EQ(u4pool_alloc(pool), e1);  // most recently freed first
  unsigned char* again = static_cast<unsigned char*>(u4pool_alloc_zero(pool));
  EXPECT_EQ(again, e2);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(again[i], 0);
  void* e4 = u4pool_alloc(pool);  // the first block is used up: a growth block of 2
  EXPECT_NE(e4, nullptr);
  EXPECT_EQ(pool->chunks.count, 2);
  // The growth block holds two elements and e4 took one, which leaves one free.
  EXPECT_EQ(pool->free_elements.count, 1);
  u4pool_release(pool);

  // A block may not exceed 65,535 bytes: such a pool cannot hand out elements.
  MemoryPool* huge = u4pool_create(2, 32767, 2, true);
  // Two elements of 32,767 bytes come to 65,534, one under the limit, so a null element shows that
  // a block needs more room than the raw elements. Creation itself still succeeds.
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(u4pool_alloc(huge), nullptr);
  u4pool_release(huge);
}

TEST(Pool, RecordsAreMadeTenAtATimeAndReused) {
  std::vector<MemoryPool*> pools;
  // All 25 pools stay open together, so no record can be reused inside the loop. Each also takes
  // an element, which gives its release a block to free.
  for (int i = 0; i < 25; ++i) {
    MemoryPool* p = u4pool_create(1, 64, 1, true);
    ASSERT_NE(p, nullptr);
    pools.push_back(p);
    ASSERT_NE(u4pool_alloc(p), nullptr);
  }
  for (MemoryPool* p : pools) u4pool_release(p);
  MemoryPool* again = u4pool_create(1, 64, 1, true);
  EXPECT_EQ(again, pools.back());  // the last record released is the spare taken first
  u4pool_release(again);
}

TEST(Text, CopyTrimAndNameCharacters) {
  char buf[10];
  // The last argument is the buffer size including the zero byte, and the result is the number of
  // characters copied: size 5 leaves room for 4. Size 1 leaves room for the zero byte alone.
  EXPECT_EQ(u4copy_text(buf, "ABCDEFG", 5), 4);
  EXPECT_STREQ(buf, "ABCD");
  EXPECT_EQ(u4copy_text(buf, "AB", 5), 2);
  EXPECT_STREQ(buf, "AB");
  EXPECT_EQ(u4copy_text(buf, "AB", 1), 0);
  EXPECT_STREQ(buf, "");

  struct TrimCase {
    std::string bytes;  // buffer contents, padded with 'z' to the buffer size
    int size;
    std::string expect;
  } trims[] = {
      {std::string("AB  \0", 5), 10, "AB"},
      {std::string("   \0", 4), 10, ""},
      {"ABCDEFGHIJ", 10, "ABCDEFGHI"},  // no zero byte: the last character is lost
      {"ABCDEFGH J", 10, "ABCDEFGH"},
      {std::string("A \0 \0", 5), 5, "A"},
  };
  for (const TrimCase& t : trims) {
    std::string b = t.bytes;
    // The 'z' filler stands behind the zero byte. Trimming that started from the end of the buffer
    // instead of the end of the text would meet it and leave the blanks in place.
    b.resize(static_cast<size_t>(t.size), 'z');
    u4trim(&b[0], t.size);
    EXPECT_EQ(std::string(b.c_str()), t.expect) << t.bytes;
  }
  char untouched[2] = {'x', ' '};
  u4trim(untouched, 0);
  EXPECT_EQ(untouched[1], ' ');

  for (int c = 0; c < 256; ++c) {
    bool expect = isalnum(c) || c == '\\' || c == '.' || c == '_' || c == ':';
    // What isalnum says above 127 depends on the locale, while a name character must be plain
    // ASCII, so those bytes are forced to false.
    if (c > 127) expect = false;
    EXPECT_EQ(u4name_char(c), expect ? 1 : 0) << c;
  }
}

TEST(FileNames, ExtensionsAndPieces) {
  // With replace at 0 an existing extension wins, and a bare trailing dot counts as one, so
  // "shop." stays as it is. A dot in a directory name does not count. The extension may be given
  // with or without its own dot.
  struct ExtCase {
    const char* name;
    const char* ext;
    int replace;
    const char* expect;
  } exts[] = {
      {"customer", "DBF", 0, "CUSTOMER.DBF"},
      {"data.old", "DBF", 0, "DATA.OLD"},
      {"c:\\my.dir\\file", "DBF", 0, "C:\\MY.DIR\\FILE.DBF"},
      {"/home/my.dir/file", "dbf", 0, "/HOME/MY.DIR/FILE.DBF"},
      {"c:\\data\\shop.dbf", "DBT", 1, "C:\\DATA\\SHOP.DBT"},
      {"shop.", "DBF", 0, "SHOP."},
      {"shop.", ".MDX", 1, "SHOP.MDX"},
      {"", "DBF", 0, ".DBF"},
  };
  for (const ExtCase& c : exts) {
    char buf[258];
    strcpy(buf, c.name);
    u4name_ext(buf, sizeof buf, c.ext, c.replace);
    EXPECT_STREQ(buf, c.expect) << c.name;
  }
  // As spelled: the name keeps its case; the extension follows the one it replaces, or
  // the base name when there is none.
  const ExtCase spelled[] = {
      {"t", "DBF", 0, "t.dbf"},
      {"T", "DBF", 0, "T.DBF"},
      {"Mixed", "DBF", 0, "Mixed.DBF"},
      {"/Home/dir.x/file", "DBF", 0, "/Home/dir.x/file.dbf"},
      {"data.old", "DBF", 0, "data.old"},
      {"/data/shop.dbf", "DBT", 1, "/data/shop.dbt"},
      {"/DATA/Shop.Dbf", "MDX", 1, "/DATA/Shop.MDX"},
      {"2026", "DBF", 0, "2026.DBF"},
  };
  for (const ExtCase& c : spelled) {
    char buf[258];
    strcpy(buf, c.name);
    // Only the base name decides the case: "/Home/dir.x/file" gets ".dbf" despite the capital H.
    // Mixed case and digits alone lead to upper case, as "Mixed.DBF" and "2026.DBF" show.
    u4name_ext_as_spelled(buf, sizeof buf, c.ext, c.replace);
    EXPECT_STREQ(buf, c.expect) << c.name;
  }
  // The name must leave room beyond the extension and its zero byte, else the program ends.
  char roomy[14] = "customer";
  // "CUSTOMER.DBF" needs 12 characters and a zero byte, 13 in all. Size 14 passes, while exactly
  // 13 ends the program in the case below.
  u4name_ext(roomy, sizeof roomy, "DBF", 0);
  EXPECT_STREQ(roomy, "CUSTOMER.DBF");
  // The statement runs in a child process, because the call exits instead of returning. The
  // pattern is matched against what the child writes to stderr.
  EXPECT_EXIT(
      {
        char tight[13] = "customer";
        u4name_ext(tight, sizeof tight, "DBF", 0);
      },
      testing::ExitedWithCode(1), "^Vantrel Fatal Error   -950\n$");

  struct PieceCase {
    const char* name;
    // size includes the zero byte, so 11 keeps ten characters of the long name and 1 keeps none.
    // The flags choose whether the directory and the extension stay.
    int size, keep_path, keep_ext;
    const char* expect;
  } pieces[] = {
      {"c:\\data\\shop.dbf", 258, 0, 0, "SHOP"},
      {"c:\\data\\shop.dbf", 258, 1, 0, "C:\\DATA\\SHOP"},
      {"c:\\data\\shop.dbf", 258, 0, 1, "SHOP.DBF"},
      {"c:\\data\\shop.dbf", 258, 1, 1, "C:\\DATA\\SHOP.DBF"},
      {"/home/ann/my.dir/shop", 258, 0, 0, "SHOP"},
      {"c:shop.dbf", 258, 0, 0, "SHOP"},
      {"my.dir\\noext", 258, 0, 1, "NOEXT"},
      {"", 258, 1, 1, ""},
      {"/data/averyverylongname.dbf", 11, 0, 0, "AVERYVERYL"},  // cut to fit
      {"x.dbf", 1, 0, 0, ""},
  };
  for (const PieceCase& c : pieces) {
    char buf[300];
    // The buffer is larger than any size in the table, so the byte at index size exists and must
    // still hold 'z' afterwards.
    memset(buf, 'z', sizeof buf);
    u4name_piece(buf, c.size, c.name, c.keep_path, c.keep_ext);
    EXPECT_STREQ(buf, c.expect) << c.name;
    EXPECT_EQ(buf[c.size], 'z') << "wrote past the buffer for " << c.name;
  }
}
