// The engine context: defaults, the error state, alias lookup, shutdown and the fatal exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine4/context4.h"
#include "engine4/data4.h"

TEST(Context, InitGivesEveryDefault) {
  EngineContext ctx;
  // The fill makes a field that init leaves unset show up as 0x5A bytes rather than as a lucky
  // zero.
  memset(&ctx, 0x5A, sizeof ctx);
  u4engine_init(&ctx);
  EXPECT_EQ(ctx.data_files.last, nullptr);
  EXPECT_EQ(ctx.data_files.selected, nullptr);
  EXPECT_EQ(ctx.data_files.count, 0);
  EXPECT_EQ(ctx.duplicate_action, 25);
  EXPECT_STREQ(ctx.date_picture, "MM/DD/YY");
  // Paired by position with expect_sizes: block_growth with 10, data_file_growth with 5, and so
  // on. A size added here needs its partner there and a higher loop bound.
  const int16_t sizes[] = {ctx.block_growth, ctx.data_file_growth, ctx.index_file_growth, ctx.tag_growth,
                           ctx.data_file_first, ctx.block_first, ctx.index_file_first, ctx.tag_first};
  const int16_t expect_sizes[] = {10, 5, 5, 10, 5, 10, 5, 10};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(sizes[i], expect_sizes[i]) << i;
  const int16_t flags[] = {ctx.field_name_error, ctx.go_error, ctx.open_error, ctx.read_lock,
                           ctx.skip_error, ctx.tag_name_error, ctx.auto_open};
  for (int16_t f : flags) EXPECT_EQ(f, 1);
  EXPECT_EQ(ctx.lock_wait, 1);
  EXPECT_EQ(ctx.index_file_pool, nullptr);
  EXPECT_EQ(ctx.data_file_pool, nullptr);
  EXPECT_EQ(ctx.tag_pool, nullptr);
  EXPECT_EQ(ctx.error_code, 0);
}

TEST(Context, ReportAndSwapError) {
  EngineContext ctx;
  u4engine_init(&ctx);
  EXPECT_EQ(u4report_error(&ctx, E4_OPEN, "File Name:", "X.DBF", nullptr), -60);
  EXPECT_EQ(ctx.error_code, -60);
  // A later report replaces the stored code: -60 gives way to -920, which the swap then hands back
  // while storing 0.
  EXPECT_EQ(u4report_error(&ctx, E4_MEMORY, nullptr), -920);
  EXPECT_EQ(u4swap_error(&ctx, 0), -920);
  EXPECT_EQ(ctx.error_code, 0);
  // The swap stores positive result codes as well as negative errors.
  EXPECT_EQ(u4swap_error(&ctx, R4_NO_OPEN), 0);
  EXPECT_EQ(ctx.error_code, 70);
}

TEST(Context, CloseEveryAndShutdownOnAnEmptyEngine) {
  EngineContext ctx;
  u4engine_init(&ctx);
  EXPECT_EQ(d4close_every(&ctx), 0);
  // With an error pending the result is a plain -1, not the -70 itself, even though no file is
  // open.
  ctx.error_code = -70;
  EXPECT_EQ(d4close_every(&ctx), -1);
  ctx.error_code = 0;

  // Init leaves the pools null, so two are made by hand and the index file pool stays null.
  // Shutdown thus meets both kinds, and one tag item still allocated.
  ctx.data_file_pool = u4pool_create(ctx.data_file_first, 64, ctx.data_file_growth, false);
  ctx.tag_pool = u4pool_create(ctx.tag_first, 200, ctx.tag_growth, false);
  ASSERT_NE(u4pool_alloc(ctx.tag_pool), nullptr);
  EXPECT_EQ(u4engine_shutdown(&ctx), 0);
  EXPECT_EQ(ctx.data_file_pool, nullptr);
  EXPECT_EQ(ctx.tag_pool, nullptr);
  EXPECT_EQ(ctx.index_file_pool, nullptr);
  ctx.lock_wait = 60;
  ctx.error_code = -50;
  EXPECT_EQ(u4engine_shutdown(&ctx), -50);  // harmless again; settings are kept
  EXPECT_EQ(ctx.lock_wait, 60);
}

TEST(Context, AliasLookup) {
  EngineContext ctx;
  u4engine_init(&ctx);
  // Zeroed structs that were never opened; only the alias and the list link are filled in.
  static DataFile files[3];
  memset(files, 0, sizeof files);
  memcpy(files[0].alias, "CUSTOMER", 9);
  memcpy(files[1].alias, "ABCDEFGHIJK", 11);  // all 11 bytes used, no zero byte
  memcpy(files[2].alias, "CUST", 5);
  for (DataFile& f : files) u4list_append(&ctx.data_files, &f.link);

  struct Case {
    // Null means no match: a stored alias must match in full, so CUS does not find CUST, nor do
    // ten letters find the eleven-letter alias.
    const char* name;
    DataFile* expect;
  } cases[] = {
      {"customer", &files[0]}, {"CUSTOMER", &files[0]}, {"Cust", &files[2]},
      {"CUSTOMERS", nullptr},  {"CUS", nullptr},        {"", nullptr},
      {"abcdefghijkLMN", &files[1]},  // compared by its first 11 characters
      {"ABCDEFGHIJ", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(d4alias_lookup(&ctx, c.name), c.expect) << c.name;
  // A pending error makes the lookup return null even for an alias that is in the list.
  ctx.error_code = -1;
  EXPECT_EQ(d4alias_lookup(&ctx, "CUSTOMER"), nullptr);
}

TEST(Context, FatalShowsTheCodeRightAlignedAndEndsTheProgram) {
  struct Case {
    int code;
    // Padding and number fill seven characters: three spaces before -920, four before -10. The
    // whole output is compared, so the "memory error" text passed below must not appear in it.
    const char* text;
  } cases[] = {
      {-920, "Vantrel Fatal Error   -920\n"},
      {-10, "Vantrel Fatal Error    -10\n"},
  };
  for (const Case& c : cases) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // If the fatal exit hangs, the alarm's signal ends the child and the WIFEXITED check fails,
      // instead of the test waiting forever.
      alarm(10);
      dup2(err[1], STDERR_FILENO);
      u4fatal(c.code, "memory error", nullptr);
    }
    // The parent's own write end must be closed, or the read loop would never see end of file.
    close(err[1]);
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, c.text);
  }
}
