// The operations behind the rows of the function table (defined in expr_eval.cpp).
#pragma once
#include "expr/expr.h"

// Gives every operation one shared signature, which is what lets the function table hold them all
// in a single pointer column. Operations and rows are not paired one to one: expr_op_equal stands
// behind rows 37 to 40, one row for each operand type it compares.
int expr_op_true(ExprEval*, ExprValue*);
int expr_op_false(ExprEval*, ExprValue*);
int expr_op_not(ExprEval*, ExprValue*);
int expr_op_power(ExprEval*, ExprValue*);
int expr_op_not_equal(ExprEval*, ExprValue*);
int expr_op_greater_equal(ExprEval*, ExprValue*);
int expr_op_less_equal(ExprEval*, ExprValue*);
int expr_op_add(ExprEval*, ExprValue*);
// Shares the sign "+" with expr_op_add; expr_type_check settles on this one when both operands
// have type 'C'.
int expr_op_concat(ExprEval*, ExprValue*);
int expr_op_subtract(ExprEval*, ExprValue*);
// The counterpart for "-": row 33 leads here when both operands have type 'C'.
int expr_op_concat_trim(ExprEval*, ExprValue*);
int expr_op_multiply(ExprEval*, ExprValue*);
int expr_op_divide(ExprEval*, ExprValue*);
int expr_op_contains(ExprEval*, ExprValue*);
int expr_op_equal(ExprEval*, ExprValue*);
int expr_op_greater(ExprEval*, ExprValue*);
int expr_op_less(ExprEval*, ExprValue*);
int expr_op_or(ExprEval*, ExprValue*);
int expr_op_and(ExprEval*, ExprValue*);
int expr_op_stod(ExprEval*, ExprValue*);
int expr_op_ctod(ExprEval*, ExprValue*);
int expr_op_dtos(ExprEval*, ExprValue*);
int expr_op_dtoc(ExprEval*, ExprValue*);
int expr_op_date(ExprEval*, ExprValue*);
int expr_op_day(ExprEval*, ExprValue*);
int expr_op_month(ExprEval*, ExprValue*);
int expr_op_year(ExprEval*, ExprValue*);
int expr_op_deleted(ExprEval*, ExprValue*);
int expr_op_del(ExprEval*, ExprValue*);
int expr_op_iif(ExprEval*, ExprValue*);
int expr_op_reccount(ExprEval*, ExprValue*);
int expr_op_recno(ExprEval*, ExprValue*);
int expr_op_str(ExprEval*, ExprValue*);
int expr_op_substr(ExprEval*, ExprValue*);
int expr_op_time(ExprEval*, ExprValue*);
int expr_op_upper(ExprEval*, ExprValue*);
int expr_op_val(ExprEval*, ExprValue*);
