// The dBASE III engine's context. Only the frame exists so far: the engine starts and
// stops, and every open is refused, so no other call can reach a file.
#pragma once
#include <cstdint>

#include "base/status.h"

struct Engine3Context : BaseStatus {
  int16_t not_started;  // 1 before start and after stop, 0 while started
};

void d3start(Engine3Context* context);
void d3stop(Engine3Context* context);
// The reference number of the opened data file, or -1 with the error recorded.
int16_t d3open(Engine3Context* context, const char* name);
