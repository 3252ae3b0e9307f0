// The dispatcher core on its own, bound to a stand-in engine: the close result reaches
// the dispatcher, and no exception leaves _KOLTDBASE.
#include <gtest/gtest.h>

#include <new>

#include "host/dispatch.h"

namespace {

// Returned by fake_close as the engine's close result; its address also serves as the non-null
// handle that fake_open stores.
int close_result = 0;
bool throw_in_run = false;

int fake_init(HostState*) { return 0; }
int fake_shutdown(HostState*) { return 0; }
void fake_lock_wait(HostState*, int16_t) {}
bool fake_open(HostState*, const char*, HostSlot* slot) {
  slot->data_file = &close_result;  // any handle
  return true;
}
int fake_close(HostState*, HostSlot*) { return close_result; }
int32_t fake_run(HostState*, int, int, HostArgs*) {
  if (throw_in_run) throw std::bad_alloc();
  return -1;
}

const HostEngine kFake = {fake_init, fake_shutdown, nullptr, nullptr, fake_lock_wait, fake_open, fake_close, fake_run};

// The function number is an int here because va_start needs a last named parameter that default
// promotion leaves unchanged; it is narrowed to int16_t only for host_dispatch.
int32_t call(HostState* state, int function, ...) {
  va_list list;
  va_start(list, function);
  int32_t result = host_dispatch(state, static_cast<int16_t>(function), &list);
  va_end(list);
  return result;
}

TEST(DispatcherCore, KeepsTheCloseResultAndStopsEveryException) {
  HostState state = {0, 0, {}, &kFake, 0};
  ASSERT_EQ(call(&state, HF_INIT), -1);
  // Passed by address, so the dispatcher gets a reference to a null string; fake_open ignores the
  // name.
  void* no_string = nullptr;
  ASSERT_EQ(call(&state, HF_OPEN, &no_string), 1);
  close_result = -120;
  EXPECT_EQ(call(&state, HF_CLOSE, 1), -1);  // function 2 succeeds whatever the close found
  EXPECT_EQ(state.last_close, -120);
  EXPECT_EQ(call(&state, HF_ERROR_NUMBER), HE_NONE);

  // The close freed slot 1 despite the -120, so this open gets number 1 again.
  ASSERT_EQ(call(&state, HF_OPEN, &no_string), 1);
  EXPECT_EQ(call(&state, HF_GO, 1, int32_t(1)), -1);
  throw_in_run = true;
  EXPECT_EQ(call(&state, HF_GO, 1, int32_t(1)), 0);
  EXPECT_EQ(call(&state, HF_ERROR_NUMBER), HE_MEMORY);
  throw_in_run = false;
  // No reopen is needed: the exception failed only its own call, and this success resets the error
  // from HE_MEMORY to HE_NONE.
  EXPECT_EQ(call(&state, HF_GO, 1, int32_t(1)), -1);
  EXPECT_EQ(call(&state, HF_ERROR_NUMBER), HE_NONE);
}

}  // namespace
