#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "recipe/condition.h"

namespace orvek::recipe {
namespace {

// Texts are wrapped in std::string because a bare literal is a pointer, and C++ ranks the
// conversion from pointer to bool above the one to std::string.
TempVar sample_store() {
  TempVar s;
  s.set("ok", true);
  s.set("bad", false);
  s.set("size", std::string("64M"));
  s.set("empty", std::string(""));
  s.set("prod", std::string("orvek_a"));
  return s;
}

TEST(Condition, EvaluatesBooleanExpressions) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"temp.ok", true},
      {"temp.bad", false},
      {"not temp.ok", false},
      {"not not temp.ok", true},
      {"temp.size == '64M'", true},
      {"temp.size == \"64M\"", true},
      {"temp.size != '64M'", false},
      {"'64' in temp.size", true},
      {"'128' in temp.size", false},
      {"'128' not in temp.size", true},
      {"'' in temp.empty", true},
      {"1 < 2", true},
      {"10 <= 9", false},
      {"3 > 2", true},
      {"3 >= 3", true},
      {"'abc' < 'abd'", true},
      {"'b' > 'abc'", true},
      {"False < True", true},
      {"temp.ok == True", true},
      {"1 == True", false},  // different kinds are never equal
      {"'1' == 1", false},
      {"0 != False", true},
      {"temp.ok and temp.bad", false},
      {"temp.ok or temp.bad", true},
      {"temp.bad or temp.ok and temp.bad", false},  // and binds tighter than or
      {"(temp.bad or temp.ok) and temp.ok", true},
      {"not temp.size == '64M'", false},          // comparison binds tighter than not
      {"not temp.bad and temp.ok", true},         // not binds tighter than and
      {"temp.bad and temp.never_stored", false},  // short-circuit: right side not evaluated
      {"temp.ok or temp.never_stored", true},
      {"  temp.ok\tand\n(temp.prod=='orvek_a')  ", true},
      {"True", true},
      {"False", false},
      // Numbers of any length compare exactly, by value.
      {"12345678901234567890 == 12345678901234567890", true},
      {"12345678901234567890 == 12345678901234567891", false},
      {"12345678901234567890 > 9223372036854775807", true},
      {"99999999999999999999999999 < 100000000000000000000000000", true},
      {"007 == 7", true},
      {"0 == 000", true},
      {"10 > 9", true},
      {"12345678901234567890 == '12345678901234567890'", false},  // a text is never a number
      {"temp.size == 12345678901234567890", false},
      {"000 or temp.ok", true},  // zero counts as false
  };
  const TempVar store = sample_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(evaluate_condition(c.text, store), c.expected);
  }
}

// Columns count from 1 and point at the first character of the offending token: in "1 < 2 < 3" the
// second operator is the seventh character, and in "temp.ok)" the parenthesis follows seven
// characters. Names other than temp are refused while parsing, so "__import__('os')" fails at
// column 1.
TEST(Condition, ErrorsGiveTheExceptionForm) {
  struct Case {
    const char* text;
    const char* description;
  } cases[] = {
      {"temp.never_stored", "temp.never_stored was never stored"},
      {"temp.size > 3", "cannot order text and number with '>'"},
      {"temp.ok < 'x'", "cannot order boolean and text with '<'"},
      {"1 in 'x1'", "'in' needs two texts, got number and text"},
      {"'a' not in temp.ok", "'not in' needs two texts, got text and boolean"},
      {"temp.ok and", "unexpected end of condition"},
      {"(temp.ok", "unexpected end of condition"},
      {"temp.ok)", "unexpected ')' at column 8"},
      {"1 < 2 < 3", "a comparison takes one operator, second one at column 7"},
      {"temp.ok = True", "unexpected character '=' at column 9"},
      {"'open", "unterminated text at column 1"},
      {"size == 1", "unknown name 'size' at column 1"},
      {"__import__('os')", "unknown name '__import__' at column 1"},
      {"temp.a.b", "unexpected character '.' at column 7"},
      {"temp", "expected temp.<name> at column 1"},
      {"temp.1x", "expected temp.<name> at column 1"},
      {"1.5 > 1", "unexpected character '.' at column 2"},
      {"", "unexpected end of condition"},
      {"1 == not 2", "unexpected 'not' at column 6"},
  };
  const TempVar store = sample_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      evaluate_condition(c.text, store);
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const base::VarLogicExecuteError& e) {
      // The message repeats the condition exactly as written, so a maintainer of a recipe can find
      // it; the description follows after the colon.
      EXPECT_EQ(e.message(), base::format_code_message(base::VAR_LOGIC_EXECUTE_ERROR,
                                                       std::string("执行逻辑") + c.text + "异常: " + c.description));
    }
  }
}

// The operand that decides an and/or is the result, with its own type: "temp.ok and temp.size"
// ends on the text 64M and "temp.bad or 5" on the number 5. Both are refused here, with a message
// that has no description part.
TEST(Condition, NonBooleanResultGivesTheRefusalForm) {
  const char* cases[] = {"temp.size", "temp.ok and temp.size", "temp.bad or 5", "'x'", "(7)"};
  const TempVar store = sample_store();
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      evaluate_condition(text, store);
      ADD_FAILURE() << "no error";
    } catch (const base::VarLogicExecuteError& e) {
      EXPECT_EQ(e.message(), base::format_code_message(base::VAR_LOGIC_EXECUTE_ERROR,
                                                       std::string("执行逻辑") + text + "失败，接收非布尔类型数据"));
    }
  }
}

TEST(Condition, AndOrGiveTheDecidingOperand) {
  // "temp.bad or temp.ok" decides on temp.ok, a boolean; "0 or temp.ok" as well.
  const TempVar store = sample_store();
  // 0 counts as false, so evaluation moves on to temp.ok. A number as an operand is fine as long
  // as it is not the result.
  EXPECT_TRUE(evaluate_condition("0 or temp.ok", store));
  EXPECT_FALSE(evaluate_condition("'' or temp.bad", store));
  // temp.bad already decides, so 5 never becomes the result and nothing is refused.
  EXPECT_FALSE(evaluate_condition("temp.bad and 5", store));
}

TEST(Condition, DeepNestingIsRefusedNotCrashed) {
  std::string deep(5000, '(');
  // The parentheses balance, so the text is well formed and depth is the only ground for refusal.
  deep += "True" + std::string(5000, ')');
  EXPECT_THROW(evaluate_condition(deep, sample_store()), base::VarLogicExecuteError);
  std::string nots;
  // A prefix operator nests without any parenthesis, so a limit that counted only parentheses
  // would miss this form.
  for (int i = 0; i < 5000; ++i) nots += "not ";
  EXPECT_THROW(evaluate_condition(nots + "True", sample_store()), base::VarLogicExecuteError);
}

// A chain of 100 000 operands (the size of a recipe near its limit) is one flat list:
// evaluating and freeing it used to recurse once per operand and overflow the stack.
TEST(Condition, LongChainsEvaluateLikeShortOnes) {
  constexpr int OPERANDS = 100'000;
  // Gives OPERANDS operands: the first, 99 998 from the loop, and the last. The plain auto return
  // type drops the reference that += yields, so the caller gets a copy and not a reference to the
  // local text.
  auto chain = [](const char* operand, const char* joint, const char* last) {
    std::string text = operand;
    for (int i = 1; i < OPERANDS - 1; ++i) (text += joint) += operand;
    return (text += joint) += last;
  };
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  } cases[] = {
      {"and of trues", chain("temp.ok", " and ", "temp.ok"), true},
      {"and decided by the last", chain("temp.ok", " and ", "temp.bad"), false},
      {"or decided by the last", chain("temp.bad", " or ", "temp.ok"), true},
      {"or of falses", chain("temp.bad", " or ", "temp.bad"), false},
      {"comparisons in a chain", chain("temp.size == '64M'", " and ", "1 < 2"), true},
      {"and groups inside an or", chain("temp.bad and temp.ok", " or ", "temp.ok and temp.ok"), true},
  };
  const TempVar store = sample_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate_condition(c.text, store), c.expected);
  }
}

TEST(Condition, LongChainsStopAtTheDecidingOperand) {
  // The variable past the deciding operand was never stored: reaching it would be an error.
  std::string text = "temp.ok";
  // The first operand is true and decides the or, so none of the 100 000 names after it may be
  // read.
  for (int i = 0; i < 100'000; ++i) text += " or temp.never_stored";
  EXPECT_TRUE(evaluate_condition(text, sample_store()));
  text = "temp.ok";
  // With and, a true operand never decides, so evaluation must walk the whole chain and reach the
  // missing variable at its end.
  for (int i = 0; i < 100'000; ++i) text += " and temp.ok";
  text += " and temp.never_stored";
  try {
    evaluate_condition(text, sample_store());
    ADD_FAILURE() << "no error";
  } catch (const base::VarLogicExecuteError& e) {
    // The condition is about 1.2 million characters long and is expected back in the message
    // uncut.
    EXPECT_EQ(e.message(), base::format_code_message(base::VAR_LOGIC_EXECUTE_ERROR,
                                                     "执行逻辑" + text + "异常: temp.never_stored was never stored"));
  }
}

}  // namespace
}  // namespace orvek::recipe
