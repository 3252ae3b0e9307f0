/*
 * Defines the counter's shared statics; the call table is positional, so its entries follow
 * PlatFileCalls' member order.
 */
#include "support/call_counter.h"

namespace fixture {

CallCounter* CallCounter::active = nullptr;
const PlatFileCalls* CallCounter::forward_ = nullptr;
const PlatFileCalls CallCounter::counting_ = {open_existing, close, read_at, write_at, file_length,
                                              set_length, lock, unlock, sync};

}  // namespace fixture
