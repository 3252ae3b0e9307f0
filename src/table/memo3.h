// The dBASE III memo file (.DBT): reading the texts of every form found in such files,
// and writing texts as the file's own texts are written. Which library may write, and
// what a reference past the file means, are the engines' rules.
//
// Blocks of 512 bytes; block n starts at byte n * 512 (all integers little-endian).
// Header, block 0:
//   offset 0  size 4    next free block: where the next new text starts
//   offset 4  size 1    0x1A, written with the next free block
//   offset 5  size 507  not used (other programs keep a block size at 20, often 0)
// Plain text, at the first byte of its block: the text, then its ending of one or two
//   0x1A (a file's texts all end alike; two is the usual form). A reader stops at the
//   first 0x1A. A text takes the blocks up to the one holding its last ending byte.
// Headed text (written by other programs), at the first byte of its block:
//   offset 0  size 2    FF FF
//   offset 2  size 2    header size (normally 8; at least 8)
//   offset 4  size 4    total length, header included
//   then the text, from the header size to the total length.
#pragma once
#include <cstdint>

#include "base/block.h"

constexpr uint32_t MEMO3_BLOCK_SIZE = 512;

// Where a stored text lies.
struct Memo3Text {
  uint32_t start;   // byte position of its first byte
  uint32_t length;  // its bytes, at most the limit asked for
  bool cut;         // the text goes on past that limit
};

// The bytes memo3_find read at the text's block (its first transfer): a text that lies
// inside them needs no further read.
struct Memo3Stretch {
  unsigned char bytes[U4_TEXT_STRETCH];
  uint32_t position;  // file position of bytes[0]
  uint32_t got;       // bytes read there; fewer than the stretch: the file ends there
};

// Finds the text stored at block (1 or above), looking at no more than limit + the
// stretch of its bytes, without asking for the file length. 0; 1 when the block lies
// past the end of the file (nothing noted: what that means is the engine's rule); -1
// when a read failed (reported in the file's status) or the text is damaged there
// (noted, BASE_E_DAMAGED): a plain text without an ending before the end of the file, a
// header whose lengths do not agree or that passes the end of the file (beyond the
// stretch, memo3_read finds that, or for a text cut at the limit a length query here).
int memo3_find(DiskFile* file, uint32_t block, uint32_t limit, Memo3Text* text, Memo3Stretch* stretch);
// Reads the found text's bytes into buffer: those inside the stretch are copied, only
// the rest is read. 0 or -1 (a text that passes the end of the file is noted damaged).
int memo3_read(DiskFile* file, const Memo3Text& text, const Memo3Stretch& stretch, char* buffer);

// How the file's texts end: *ending = 1 or 2 bytes 0x1A. The last text written shows
// it (the last bytes before the zeros that fill its block); with no text to show it,
// 2. 0 or -1.
int memo3_ending(DiskFile* file, uint32_t* ending);
// Blocks a text of length bytes and its ending takes.
uint32_t memo3_blocks_for(uint32_t length, uint32_t ending);
// Bytes from block that the text stored there occupies for certain (whole blocks); 0
// when no sound text is stored there. 0 or -1 (a read failed).
int memo3_room(DiskFile* file, uint32_t block, uint32_t* room);
// Takes count new blocks past both the header's next free block and the end of the
// file, and records the next free block behind them. *block: the first. 0 or -1.
int memo3_take(DiskFile* file, uint32_t count, uint32_t* block);
// Writes the text and its ending at block in one transfer; new_space fills its last
// block with zeros. 0 or -1.
int memo3_write(DiskFile* file, uint32_t block, const char* text, uint32_t length, uint32_t ending,
                bool new_space);
