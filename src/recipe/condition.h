// The skip condition language of a recipe step (`skip_when`): a small boolean expression over
// the variable store, parsed and evaluated here and never handed to any interpreter.
//
//   condition  := or
//   or         := and ("or" and)*
//   and        := not ("and" not)*
//   not        := "not" not | comparison
//   comparison := operand [op operand]     op: == != < <= > >= in "not in"
//   operand    := temp.NAME | 'text' | "text" | digits | True | False | "(" condition ")"
//
// `and`/`or` short-circuit and give the operand that decided (false, 0 and '' count as false);
// `not` gives a boolean; values of different kinds are never equal and cannot be ordered;
// `in`/`not in` test whether the left text occurs in the right text.
#pragma once

#include <string>
#include <vector>

#include "recipe/tempvar.h"

namespace orvek::recipe {

// Evaluates `condition` against `store`. Throws base::VarLogicExecuteError with the detail
// "执行逻辑" + condition + "异常: " + description when it cannot be parsed or evaluated, and with
// "执行逻辑" + condition + "失败，接收非布尔类型数据" when its value is not a boolean.
bool evaluate_condition(const std::string& condition, const TempVar& store);

// The variables `condition` reads (temp.NAME), in order of appearance, without evaluating
// it. Throws base::VarLogicExecuteError with the "异常: " detail when it cannot be parsed.
std::vector<std::string> condition_variables(const std::string& condition);

}  // namespace orvek::recipe
