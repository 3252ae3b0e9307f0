// The function table: one row per operand item, operator variant and function variant.
// The compiled code refers to rows by index, so the order is fixed.
#include "expr/expr.h"
#include "expr/expr_ops.h"

// Supplies the data that both compile passes search: the parser matches names to turn text into
// row numbers, and expr_type_check matches parameter types to choose a variant. Rows with the same
// group are variants of one sign or function and must stand together, because the type check walks
// forward from the emitted row and stops where the group changes. The length column has to agree
// with the name, since the parser compares by it and steps over that many characters of an
// operator. The small type letters 'd' and 'n' stand for date and numeric fields read as text.
#define ROW(group, len, name, op, prio, result, count, p1, p2, p3) \
  {group, len, name, op, prio, result, count, {p1, p2, p3}}

// The operator lookup takes the first name that fits, so ">=" must precede ">" and "**" must
// precede "*"; otherwise A>=B would be read as > with a stray = behind it. Within a group the
// first fitting variant wins: DTOS lists 'd' first, so a date field keeps its text reading, while
// DAY lists 'D' first and has it switched to a day number. "#" has only row 15 of its own but
// shares group 19, so comparing two numbers with it ends at row 17. The function search runs until
// it meets group -1, so that row must stay last.
const ExprFunction expr_functions[EXPR_ROW_END + 1] = {
    // Operand items of the compiled code.
    ROW(0, 0, "", nullptr, 0, 'C', 0, 0, 0, 0),   // 0 character or memo field
    ROW(1, 0, "", nullptr, 0, 'L', 0, 0, 0, 0),   // 1 logical field
    ROW(2, 0, "", nullptr, 0, 'D', 0, 0, 0, 0),   // 2 date field as day number
    ROW(3, 0, "", nullptr, 0, 'd', 0, 0, 0, 0),   // 3 date field as text
    ROW(4, 0, "", nullptr, 0, 'F', 0, 0, 0, 0),   // 4 numeric field as number
    ROW(5, 0, "", nullptr, 0, 'n', 0, 0, 0, 0),   // 5 numeric field as text
    ROW(6, 0, "", nullptr, 0, 'C', 0, 0, 0, 0),   // 6 string constant
    ROW(7, 0, "", nullptr, 0, 'F', 0, 0, 0, 0),   // 7 number constant
    // Logical literals and .NOT.
    ROW(8, 6, ".TRUE.", expr_op_true, 0, 'L', 0, 0, 0, 0),          // 8
    ROW(8, 3, ".T.", expr_op_true, 0, 'L', 0, 0, 0, 0),             // 9
    ROW(10, 7, ".FALSE.", expr_op_false, 0, 'L', 0, 0, 0, 0),       // 10
    ROW(10, 3, ".F.", expr_op_false, 0, 'L', 0, 0, 0, 0),           // 11
    ROW(12, 5, ".NOT.", expr_op_not, 5, 'L', 1, 'L', 0, 0),         // 12
    // Operators.
    ROW(17, 1, "^", expr_op_power, 9, 'F', 2, 'F', 'F', 0),         // 13
    ROW(17, 2, "**", expr_op_power, 9, 'F', 2, 'F', 'F', 0),        // 14
    ROW(19, 1, "#", expr_op_not_equal, 6, 'L', 2, 'C', 'C', 0),     // 15
    ROW(19, 2, "<>", expr_op_not_equal, 6, 'L', 2, 'C', 'C', 0),    // 16
    ROW(19, 2, "<>", expr_op_not_equal, 6, 'L', 2, 'F', 'F', 0),    // 17
    ROW(19, 2, "<>", expr_op_not_equal, 6, 'L', 2, 'D', 'D', 0),    // 18
    ROW(19, 2, "<>", expr_op_not_equal, 6, 'L', 2, 'L', 'L', 0),    // 19
    ROW(21, 2, ">=", expr_op_greater_equal, 6, 'L', 2, 'C', 'C', 0),  // 20
    ROW(21, 2, ">=", expr_op_greater_equal, 6, 'L', 2, 'F', 'F', 0),  // 21
    ROW(21, 2, ">=", expr_op_greater_equal, 6, 'L', 2, 'D', 'D', 0),  // 22
    ROW(23, 2, "<=", expr_op_less_equal, 6, 'L', 2, 'C', 'C', 0),     // 23
    ROW(23, 2, "<=", expr_op_less_equal, 6, 'L', 2, 'F', 'F', 0),     // 24
    ROW(23, 2, "<=", expr_op_less_equal, 6, 'L', 2, 'D', 'D', 0),     // 25
    ROW(25, 1, "+", expr_op_add, 7, 'F', 2, 'F', 'F', 0),           // 26
    ROW(25, 1, "+", expr_op_add, 7, 'D', 2, 'F', 'D', 0),           // 27
    ROW(25, 1, "+", expr_op_add, 7, 'D', 2, 'D', 'F', 0),           // 28
    ROW(25, 1, "+", expr_op_concat, 7, 'C', 2, 'C', 'C', 0),        // 29
    ROW(30, 1, "-", expr_op_subtract, 7, 'F', 2, 'F', 'F', 0),      // 30
    ROW(30, 1, "-", expr_op_subtract, 7, 'F', 2, 'D', 'D', 0),      // 31
    ROW(30, 1, "-", expr_op_subtract, 7, 'D', 2, 'D', 'F', 0),      // 32
    ROW(30, 1, "-", expr_op_concat_trim, 7, 'C', 2, 'C', 'C', 0),   // 33
    ROW(40, 1, "*", expr_op_multiply, 8, 'F', 2, 'F', 'F', 0),      // 34
    ROW(50, 1, "/", expr_op_divide, 8, 'F', 2, 'F', 'F', 0),        // 35
    ROW(70, 1, "$", expr_op_contains, 6, 'L', 2, 'C', 'C', 0),      // 36
    ROW(80, 1, "=", expr_op_equal, 6, 'L', 2, 'C', 'C', 0),         // 37
    ROW(80, 1, "=", expr_op_equal, 6, 'L', 2, 'F', 'F', 0),         // 38
    ROW(80, 1, "=", expr_op_equal, 6, 'L', 2, 'D', 'D', 0),         // 39
    ROW(80, 1, "=", expr_op_equal, 6, 'L', 2, 'L', 'L', 0),         // 40
    ROW(100, 1, ">", expr_op_greater, 6, 'L', 2, 'C', 'C', 0),      // 41
    ROW(100, 1, ">", expr_op_greater, 6, 'L', 2, 'F', 'F', 0),      // 42
    ROW(100, 1, ">", expr_op_greater, 6, 'L', 2, 'D', 'D', 0),      // 43
    ROW(110, 1, "<", expr_op_less, 6, 'L', 2, 'C', 'C', 0),         // 44
    ROW(110, 1, "<", expr_op_less, 6, 'L', 2, 'F', 'F', 0),         // 45
    ROW(110, 1, "<", expr_op_less, 6, 'L', 2, 'D', 'D', 0),         // 46
    ROW(150, 4, ".OR.", expr_op_or, 3, 'L', 2, 'L', 'L', 0),        // 47
    ROW(160, 5, ".AND.", expr_op_and, 4, 'L', 2, 'L', 'L', 0),      // 48
    // Functions.
    ROW(170, 4, "STOD", expr_op_stod, 0, 'D', 1, 'C', 0, 0),        // 49
    ROW(175, 4, "CTOD", expr_op_ctod, 0, 'D', 1, 'C', 0, 0),        // 50
    ROW(180, 4, "DTOS", expr_op_dtos, 0, 'C', 1, 'd', 0, 0),        // 51
    ROW(180, 4, "DTOS", expr_op_dtos, 0, 'C', 1, 'D', 0, 0),        // 52
    ROW(185, 4, "DTOC", expr_op_dtoc, 0, 'C', 1, 'd', 0, 0),        // 53
    ROW(185, 4, "DTOC", expr_op_dtoc, 0, 'C', 1, 'D', 0, 0),        // 54
    ROW(190, 4, "DATE", expr_op_date, 0, 'D', 0, 0, 0, 0),          // 55
    ROW(194, 3, "DAY", expr_op_day, 0, 'F', 1, 'D', 0, 0),          // 56
    ROW(194, 3, "DAY", expr_op_day, 0, 'F', 1, 'd', 0, 0),          // 57
    ROW(196, 5, "MONTH", expr_op_month, 0, 'F', 1, 'D', 0, 0),      // 58
    ROW(196, 5, "MONTH", expr_op_month, 0, 'F', 1, 'd', 0, 0),      // 59
    ROW(198, 4, "YEAR", expr_op_year, 0, 'F', 1, 'D', 0, 0),        // 60
    ROW(198, 4, "YEAR", expr_op_year, 0, 'F', 1, 'd', 0, 0),        // 61
    ROW(200, 7, "DELETED", expr_op_deleted, 0, 'L', 0, 0, 0, 0),    // 62
    ROW(210, 3, "DEL", expr_op_del, 0, 'C', 0, 0, 0, 0),            // 63
    ROW(220, 3, "IIF", expr_op_iif, 0, 'C', 3, 'L', 'C', 'C'),      // 64
    ROW(220, 3, "IIF", expr_op_iif, 0, 'F', 3, 'L', 'F', 'F'),      // 65
    ROW(220, 3, "IIF", expr_op_iif, 0, 'L', 3, 'L', 'L', 'L'),      // 66
    ROW(220, 3, "IIF", expr_op_iif, 0, 'D', 3, 'L', 'D', 'D'),      // 67
    ROW(230, 8, "RECCOUNT", expr_op_reccount, 0, 'F', 0, 0, 0, 0),  // 68
    ROW(240, 5, "RECNO", expr_op_recno, 0, 'F', 0, 0, 0, 0),        // 69
    ROW(250, 3, "STR", expr_op_str, 0, 'C', 3, 'F', 'F', 'F'),      // 70
    ROW(260, 6, "SUBSTR", expr_op_substr, 0, 'C', 3, 'C', 'F', 'F'),  // 71
    ROW(270, 4, "TIME", expr_op_time, 0, 'C', 0, 0, 0, 0),          // 72
    ROW(280, 5, "UPPER", expr_op_upper, 0, 'C', 1, 'C', 0, 0),      // 73
    ROW(290, 3, "VAL", expr_op_val, 0, 'F', 1, 'C', 0, 0),          // 74
    ROW(-1, 0, "", nullptr, 0, 0, 0, 0, 0, 0),                      // 75 end of table
};
