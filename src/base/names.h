// Text and file-name helpers shared by both engines.
#pragma once

// File names: the host passes at most FILE_NAME_LIMIT characters; FILE_NAME_SIZE holds
// such a name with a four-character extension (".DBF") and a zero byte. Every fixed name
// buffer of both engines has this size, and a longer name is refused before any copy,
// never cut down to another file's name.
constexpr int FILE_NAME_LIMIT = 120;
constexpr int FILE_NAME_SIZE = 128;

// Copies at most size - 1 characters and a zero byte; returns the count copied.
int u4copy_text(char* target, const char* source, int size);
// Cuts trailing blanks and zero bytes within size; the text always ends inside it.
void u4trim(char* text, int size);
// 1 for a character that may stand in a file name (letters, digits, \ . _ :).
int u4name_char(int c);
// Gives the name the extension when it has none (or always, with replace) and
// upper-cases it; a name that does not fit in size ends the program.
void u4name_ext(char* name, int size, const char* extension, int replace);
// As u4name_ext, but the name keeps its spelling: the extension added is written in
// lower case when the extension it replaces (or, with none, the base name) is spelled
// in lower case, else in upper case.
void u4name_ext_as_spelled(char* name, int size, const char* extension, int replace);
// The name without its path and/or extension, upper-cased and cut to size - 1.
void u4name_piece(char* result, int size, const char* name, int keep_path, int keep_extension);
// Only a-z / A-Z change; return text.
char* ascii_upper(char* text);
char* ascii_lower(char* text);
