/*
 * koltdb: dBASE files for programs in BASIC and any language with a C interface.
 *
 * Both libraries (libkoltdb4.so for dBASE IV files, libkoltdb3.so for dBASE III files)
 * export one entry:
 *
 *     int32_t _KOLTDBASE(int16_t function, ...);
 *
 * Arguments after the function number, in the order each function lists them:
 *   - 16-bit integers (file number, field index, type code, lock wait): pass an int
 *     (the C default promotion of a short);
 *   - 32-bit integers (record number, skip count, packed field number): pass an int32_t;
 *   - host string references: pass a pointer.
 *
 * Host strings. A host string reference is the address of a pointer-sized host string
 * variable. The variable holds the address of a block laid out as
 *
 *     offset 0  4 bytes   not used by the libraries
 *     offset 4  2 bytes   current length in characters, 16-bit little-endian
 *     offset 6  ...       the characters, no terminating NUL
 *
 * The libraries never change the length: a result is written into the characters
 * already there (clipped to the length, the rest filled with blanks), so pass a string
 * filled to the length you want back. koltdb_string_make() builds such a block.
 *
 * Truth values are -1 (true) and 0 (false). A failing call returns 0 and sets the error
 * number that HF_ERROR_NUMBER returns; HF_ERROR_TEXT gives its message.
 *
 * Threads. Each library keeps one state for the whole process (open files, last error)
 * and is not thread-safe: make one call at a time. Separate programs may share the same
 * files; the libraries lock against each other as dBASE programs do.
 */
#ifndef KOLTDB_H
#define KOLTDB_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KOLTDB_EXPORT __attribute__((visibility("default")))
#else
#define KOLTDB_EXPORT
#endif

KOLTDB_EXPORT int32_t _KOLTDBASE(int16_t function, ...);

/* Function numbers. */
enum {
  HF_OPEN = 1,             /* str name                      -> file number 1-3, or 0 */
  HF_CLOSE = 2,            /* file                          -> -1 */
  HF_SELECT_INDEX = 3,     /* file, str tag (koltdb3: index file name) */
  HF_GO = 4,               /* file, int32 record number */
  HF_SEEK = 5,             /* file, type code 6, str key    -> -1 when found exactly */
  HF_FIELD_NUMBER = 6,     /* file, str field name          -> packed field number */
  HF_GET_FIELD = 7,        /* int32 packed field, type code 6, str receives the value */
  HF_PUT_FIELD = 8,        /* int32 packed field, type code 6, str value */
  HF_APPEND = 9,           /* file */
  HF_DELETE = 10,          /* file */
  HF_DELETED = 11,         /* file                          -> -1 when marked deleted */
  HF_RECORD_COUNT = 12,    /* file */
  HF_RECORD_NUMBER = 13,   /* file */
  HF_ERROR_NUMBER = 14,    /* (none)                        -> last error number */
  HF_ERROR_TEXT = 15,      /* str receives the message */
  HF_SKIP = 16,            /* file, int32 count */
  HF_LOCK = 17,            /* file, int32 record number (<= 0: whole file) */
  HF_UNLOCK = 18,          /* file, int32 record number (<= 0: whole file) */
  HF_SET_LOCK_WAIT = 19,   /* file, seconds (0 one attempt, -1 no limit) */
  HF_FIELD_COUNT = 20,     /* file */
  HF_FIELD_NAME = 21,      /* file, field index, str receives the name */
  HF_FIELD_TYPE = 22,      /* file, field index, str receives the type letter */
  HF_FIELD_LENGTH = 23,    /* file, field index */
  HF_FIELD_DECIMALS = 24,  /* file, field index */
  HF_TOP = 25,             /* file */
  HF_INIT = 26,            /* (none) */
  HF_SHUTDOWN = 27,        /* (none) */
  HF_RECALL = 28           /* file */
};

/* The only host value type: a string. */
enum { HT_STRING = 6 };

/* Host error numbers. */
enum {
  HE_NONE = 0,
  HE_OPEN_LIMIT = 1,       /* "Open file limit" */
  HE_OPEN = 2,             /* "Could not open file" */
  HE_FILE_INDEX = 3,       /* "Bad file index" */
  HE_FUNCTION = 4,         /* "Bad function number" */
  HE_MEMORY = 5,           /* "Out of memory" */
  HE_NO_RECORD = 6,        /* "No current record" */
  HE_FIELD_NAME = 7,       /* "Field name not found" */
  HE_FIELD_INDEX = 8,      /* "Bad field index" */
  HE_DATA_TYPE = 9,        /* "Bad data type" */
  HE_DATE_FORMAT = 10,     /* "Bad date format" */
  HE_LOCK_TIMEOUT = 11,    /* "Record lock timeout" */
  HE_INDEX = 12,           /* "Index not found" */
  HE_ENGINE = 13           /* "Vantrel error" */
};

/* A packed field number: file number in the high 16 bits, field index in the low. */
#define KOLTDB_PACKED_FIELD(file, index) ((int32_t)(((uint32_t)(file) << 16) | (uint16_t)(index)))

/* Builds a host string block of `length` characters copied from `text` (blank-filled
 * when text is shorter or NULL). Release it with free(). Returns NULL without memory. */
static inline void* koltdb_string_make(const char* text, uint16_t length) {
  unsigned char* block = (unsigned char*)malloc(6u + length + 1u);
  size_t given = text ? strlen(text) : 0;
  if (!block) return NULL;
  memset(block, 0, 6);
  block[4] = (unsigned char)(length & 0xFF);
  block[5] = (unsigned char)(length >> 8);
  memset(block + 6, ' ', length);
  memcpy(block + 6, text ? text : "", given < length ? given : length);
  block[6 + length] = 0; /* not read by the libraries; handy for printing */
  return block;
}

/* The length and characters of a host string block. */
static inline uint16_t koltdb_string_length(const void* block) {
  const unsigned char* b = (const unsigned char*)block;
  return (uint16_t)(b[4] | (b[5] << 8));
}
static inline char* koltdb_string_chars(void* block) { return (char*)block + 6; }

#ifdef __cplusplus
}
#endif
#endif
