// The code page of a table's texts. The libraries keep the bytes as the table holds
// them; kolt turns them into UTF-8 for its output and turns what it is given (field
// values, seek keys) back into the table's code page, by the C library's iconv.
#pragma once
#include <string>

namespace kolt {

// The code page marked in a DBF header's byte 29 (the language driver), as iconv names
// it; "" for 0 (unmarked) and for a mark kolt does not know.
std::string code_page_of_mark(int mark);

// Chooses the conversion for this run: `option` is the --encoding value (null when not
// given; "raw" keeps the bytes), else the table's mark. An unmarked table keeps its
// bytes: nothing in it says which code page they are. Ends kolt when the code page
// named is not one iconv knows.
void choose_encoding(const char* option, const std::string& table);
// The code page in use, "" when bytes are kept.
const std::string& encoding();

// A table's text for output: UTF-8. A byte the code page does not define is shown as
// \xNN.
std::string to_output(const std::string& bytes);
// Text given to kolt (UTF-8) in the table's code page. False when a character cannot be
// held by that code page (or the text is not UTF-8); *problem then names it.
bool to_table(const std::string& text, std::string* bytes, std::string* problem);

}  // namespace kolt
