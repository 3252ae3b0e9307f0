// The dBASE III engine started afresh for tests of the index code on its own.
#pragma once
#include "engine3/context3.h"

// Stops the engine if it runs and starts it with room for `blocks` cached index blocks.
inline void fresh_engine(int blocks) {
  d4engine_stop();
  d4engine_start(3, 3, blocks, 1024, 0);
}
inline int engine_error() { return engine3.engine_error; }
