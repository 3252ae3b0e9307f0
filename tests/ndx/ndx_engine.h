// The dBASE III engine started afresh for tests of the index code on its own.
#pragma once
#include "engine3/context3.h"

// The engine context of these tests (one per test program, as one per library).
inline Engine3Context ndx_engine_context{};
inline Engine3Context* const cx = &ndx_engine_context;

// Stops the engine if it runs and starts it with room for `blocks` cached index blocks.
inline void fresh_engine(int blocks) {
  d4engine_stop(cx);
  d4engine_init(cx);
  d4engine_start(cx, 3, 3, blocks, 1024, 0);
}
inline int engine_error() { return cx->engine_error; }
