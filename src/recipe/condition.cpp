#include "recipe/condition.h"

#include <cctype>
#include <compare>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

#include "base/exceptions.h"

namespace orvek::recipe {
namespace {

// Any failure to parse or evaluate; its text becomes the description in the error detail.
class ConditionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A whole number of any length, as its decimal digits without leading zeros ("0" for zero):
// two numbers are equal when their digits are, and the one with more digits is the larger.
struct Number {
  std::string digits;
  bool operator==(const Number&) const = default;
  auto operator<=>(const Number& other) const {
    if (digits.size() != other.digits.size()) return digits.size() <=> other.digits.size();
    return digits <=> other.digits;
  }
};

using Value = std::variant<bool, Number, std::string>;

// The cases follow the order of the alternatives in Value, so reordering that variant would
// silently give wrong names in the error texts.
const char* kind_name(const Value& v) {
  switch (v.index()) {
    case 0: return "boolean";
    case 1: return "number";
    default: return "text";
  }
}

bool truthy(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto n = std::get_if<Number>(&v)) return n->digits != "0";
  return !std::get<std::string>(v).empty();
}

enum class Tok { Var, Text, Number, True, False, And, Or, Not, In, LParen, RParen, Op, End };

struct Token {
  Tok kind;
  std::string text;  // variable name, literal text, digits or operator
  std::size_t column;
};

// The cast matters: passing a negative char, such as a UTF-8 byte where char is signed, to these
// functions is undefined.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Lexer {
 public:
  explicit Lexer(const std::string& src) : src_(src) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (true) {
      while (pos_ < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      if (pos_ >= src_.size()) break;
      out.push_back(next());
    }
    // Guarantees that the parser can look at the current token, and one past a `not`, without a
    // bounds check.
    out.push_back({Tok::End, "", src_.size() + 1});
    return out;
  }

 private:
  std::size_t column() const { return pos_ + 1; }

  Token next() {
    const char c = src_[pos_];
    const std::size_t col = column();
    if (c == '\'' || c == '"') return text_literal(c);
    // There is no sign, so "-1" fails at the "-". Digits end at the first other character: "12ab"
    // gives the number 12 and then the unknown name "ab".
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t start = pos_;
      while (pos_ < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_]))) ++pos_;
      return {Tok::Number, src_.substr(start, pos_ - start), col};
    }
    if (is_name_start(c)) return word();
    if (c == '(' || c == ')') {
      ++pos_;
      return {c == '(' ? Tok::LParen : Tok::RParen, std::string(1, c), col};
    }
    // The two-character operators stand first. Were "<" tried before "<=", then "<=" would be cut
    // into "<" and a stray "=", which is refused.
    for (const char* op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (src_.compare(pos_, std::char_traits<char>::length(op), op) == 0) {
        pos_ += std::char_traits<char>::length(op);
        return {Tok::Op, op, col};
      }
    }
    throw ConditionError("unexpected character '" + std::string(1, c) + "' at column " + std::to_string(col));
  }

  Token text_literal(char quote) {
    const std::size_t col = column();
    // There are no escapes: the text runs to the next quote of the same sort, so "it's" works in
    // double quotes. Searching from pos_ + 1 also lets '' through as an empty text.
    const std::size_t end = src_.find(quote, pos_ + 1);
    if (end == std::string::npos) throw ConditionError("unterminated text at column " + std::to_string(col));
    Token t{Tok::Text, src_.substr(pos_ + 1, end - pos_ - 1), col};
    pos_ = end + 1;
    return t;
  }

  Token word() {
    const std::size_t col = column();
    const std::size_t start = pos_;
    while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
    const std::string w = src_.substr(start, pos_ - start);
    // The whole word is compared, so "temperature" does not count as temp and ends as an unknown
    // name.
    if (w == "temp") return variable(col);
    static const std::pair<const char*, Tok> keywords[] = {{"and", Tok::And},   {"or", Tok::Or},
                                                           {"not", Tok::Not},   {"in", Tok::In},
                                                           {"True", Tok::True}, {"False", Tok::False}};
    for (const auto& [name, kind] : keywords)
      if (w == name) return {kind, w, col};
    throw ConditionError("unknown name '" + w + "' at column " + std::to_string(col));
  }

  Token variable(std::size_t col) {
    if (pos_ >= src_.size() || src_[pos_] != '.' || pos_ + 1 >= src_.size() || !is_name_start(src_[pos_ + 1]))
      throw ConditionError("expected temp.<name> at column " + std::to_string(col));
    // Steps over the dot, so the token holds the bare name: temp.slot gives "slot", the key that
    // evaluate passes to the store.
    const std::size_t start = ++pos_;
    while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
    return {Tok::Var, src_.substr(start, pos_ - start), col};
  }

  // Held by reference, so the source text must outlive the lexer.
  const std::string& src_;
  std::size_t pos_ = 0;
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

// A chain of `and` or `or` is one node with all its operands, not a tree leaning left: a
// recipe may chain a hundred thousand of them, and neither evaluating nor freeing the node
// then recurses once per operand. Only parentheses and `not` deepen the tree, and the parser
// bounds those.
struct Node {
  // The kind decides which of the members below carry meaning; the others keep their empty
  // defaults.
  enum class Kind { Literal, Var, Compare, Not, And, Or } kind;
  Value literal;                  // Literal
  std::string name;               // Var: the variable; Compare: the operator
  std::vector<NodePtr> operands;  // Compare: two; Not: one; And, Or: two or more, in order
};

NodePtr make(Node::Kind kind) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  return n;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  NodePtr parse() {
    NodePtr root = parse_or();
    // Tokens left over after a full condition, as in "True False", are an error and not ignored.
    if (peek().kind != Tok::End) unexpected();
    return root;
  }

 private:
  const Token& peek() const { return toks_[pos_]; }
  const Token& take() { return toks_[pos_++]; }

  [[noreturn]] void unexpected() const {
    const Token& t = peek();
    if (t.kind == Tok::End) throw ConditionError("unexpected end of condition");
    throw ConditionError("unexpected '" + t.text + "' at column " + std::to_string(t.column));
  }

  NodePtr binary(Node::Kind kind, NodePtr left, NodePtr right) {
    NodePtr n = make(kind);
    n->operands.push_back(std::move(left));
    n->operands.push_back(std::move(right));
    return n;
  }

  // operand (separator operand)*: the operand alone, or one `kind` node holding them all.
  template <typename ParseOperand>
  NodePtr chain(Node::Kind kind, Tok separator, ParseOperand parse_operand) {
    NodePtr first = parse_operand();
    // A lone operand gets no wrapper node, so every And and Or node has at least two operands.
    if (peek().kind != separator) return first;
    NodePtr n = make(kind);
    n->operands.push_back(std::move(first));
    while (peek().kind == separator) {
      take();
      n->operands.push_back(parse_operand());
    }
    return n;
  }

  // Because its operands are whole `and` chains, "a or b and c" groups as a or (b and c).
  NodePtr parse_or() {
    return chain(Node::Kind::Or, Tok::Or, [this] { return parse_and(); });
  }
  NodePtr parse_and() {
    return chain(Node::Kind::And, Tok::And, [this] { return parse_not(); });
  }

  NodePtr parse_not() {
    // Recursion depth is bounded so that a hostile recipe cannot exhaust the stack.
    if (++depth_ > MAX_DEPTH) throw ConditionError("condition nested too deeply");
    NodePtr n;
    // "not in" only ever follows an operand, so a leading "not" is always negation.
    if (peek().kind == Tok::Not) {
      take();
      n = make(Node::Kind::Not);
      // The operand is again a `not` level, above comparisons, so "not a == b" negates the
      // comparison and "not not a" nests.
      n->operands.push_back(parse_not());
    } else {
      n = parse_comparison();
    }
    // Gives the level back, so operands side by side do not add up: a chain of any length stays at
    // one depth, while each parenthesis or `not` adds one.
    --depth_;
    return n;
  }

  // The comparison operator at the current token, if any ("not in" spans two tokens).
  std::string comparison_operator() {
    const Token& t = peek();
    if (t.kind == Tok::Op) return take().text;
    if (t.kind == Tok::In) return take().text;
    // A `not` that is not followed by `in` is left in place. The caller then sees no operator, and
    // the token is refused further up.
    if (t.kind == Tok::Not && toks_[pos_ + 1].kind == Tok::In) {
      pos_ += 2;
      return "not in";
    }
    return "";
  }

  NodePtr parse_comparison() {
    NodePtr left = parse_operand();
    std::string op = comparison_operator();
    if (op.empty()) return left;
    NodePtr n = binary(Node::Kind::Compare, std::move(left), parse_operand());
    n->name = op;
    const Token& after = peek();
    // Refuses "1 < 2 < 3" by name instead of with a general message. "(1 < 2) == True" passes,
    // since the parentheses make the first comparison an operand.
    if (after.kind == Tok::Op || after.kind == Tok::In || (after.kind == Tok::Not && toks_[pos_ + 1].kind == Tok::In))
      throw ConditionError("a comparison takes one operator, second one at column " + std::to_string(after.column));
    return n;
  }

  NodePtr parse_operand() {
    const Token& t = peek();
    // Starts as a literal and is changed for a variable; the parenthesis case drops it and returns
    // the inner node.
    NodePtr n = make(Node::Kind::Literal);
    switch (t.kind) {
      case Tok::Var:
        n->kind = Node::Kind::Var;
        n->name = t.text;
        break;
      case Tok::Text: n->literal = t.text; break;
      case Tok::Number: n->literal = parse_number(t); break;
      case Tok::True: n->literal = true; break;
      case Tok::False: n->literal = false; break;
      case Tok::LParen: {
        take();
        NodePtr inner = parse_or();
        if (peek().kind != Tok::RParen) unexpected();
        take();
        return inner;
      }
      default: unexpected();
    }
    take();
    return n;
  }

  static Number parse_number(const Token& t) {
    const auto first = t.text.find_first_not_of('0');
    return Number{first == std::string::npos ? "0" : t.text.substr(first)};
  }

  static constexpr int MAX_DEPTH = 200;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// The kinds must agree, so 1 == True and '5' == 5 are both false, not errors.
bool values_equal(const Value& a, const Value& b) { return a.index() == b.index() && a == b; }

// The operator must be one that comparison_operator returns, as whatever is not tested by name
// ends at the last line as ">=".
bool compare(const std::string& op, const Value& a, const Value& b) {
  if (op == "==") return values_equal(a, b);
  if (op == "!=") return !values_equal(a, b);
  if (op == "in" || op == "not in") {
    auto needle = std::get_if<std::string>(&a);
    auto hay = std::get_if<std::string>(&b);
    if (!needle || !hay)
      throw ConditionError("'" + op + "' needs two texts, got " + kind_name(a) + " and " + kind_name(b));
    const bool found = hay->find(*needle) != std::string::npos;
    return op == "in" ? found : !found;
  }
  if (a.index() != b.index())
    throw ConditionError(std::string("cannot order ") + kind_name(a) + " and " + kind_name(b) + " with '" + op + "'");
  // Both sides now have the same kind. Texts are ordered character by character, so '10' < '9' is
  // true, and False comes before True.
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  return a >= b;
}

Value evaluate(const Node& n, const TempVar& store) {
  switch (n.kind) {
    case Node::Kind::Literal: return n.literal;
    case Node::Kind::Var: {
      auto v = store.get(n.name);
      if (!v) throw ConditionError("temp." + n.name + " was never stored");
      // The store yields a boolean or a text, never a number. With temp.n stored as "5", temp.n ==
      // 5 is therefore false and temp.n < 5 throws.
      if (auto b = std::get_if<bool>(&*v)) return *b;
      return std::get<std::string>(*v);
    }
    case Node::Kind::Compare: return compare(n.name, evaluate(*n.operands[0], store), evaluate(*n.operands[1], store));
    case Node::Kind::Not: return !truthy(evaluate(*n.operands[0], store));
    case Node::Kind::And:
    case Node::Kind::Or: {
      // The first operand that decides is the value: a false one ends `and`, a true one `or`.
      const bool decides_when = n.kind == Node::Kind::Or;
      Value value;
      for (const auto& operand : n.operands) {
        // Operands after the deciding one are not evaluated: "False and temp.x == 'a'" is False
        // even if temp.x was never stored. When none decides, the last value stands, so "'' or 0"
        // gives 0.
        value = evaluate(*operand, store);
        if (truthy(value) == decides_when) break;
      }
      return value;
    }
  }
  throw ConditionError("unknown construct");
}

void collect_variables(const Node& n, std::vector<std::string>& out) {
  if (n.kind == Node::Kind::Var) out.push_back(n.name);
  for (const auto& operand : n.operands) collect_variables(*operand, out);
}

}  // namespace

std::vector<std::string> condition_variables(const std::string& condition) {
  std::vector<std::string> names;
  try {
    collect_variables(*Parser(Lexer(condition).run()).parse(), names);
  } catch (const ConditionError& e) {
    throw base::VarLogicExecuteError("执行逻辑" + condition + "异常: " + e.what());
  }
  return names;
}

bool evaluate_condition(const std::string& condition, const TempVar& store) {
  Value result;
  try {
    // The tree lives only until the end of this statement; result is a value of its own and does
    // not refer to it.
    result = evaluate(*Parser(Lexer(condition).run()).parse(), store);
  } catch (const ConditionError& e) {
    throw base::VarLogicExecuteError("执行逻辑" + condition + "异常: " + e.what());
  }
  // No conversion by truthiness happens here. With temp.a stored as "yes", "temp.a or True" gives
  // the text "yes" and is refused, while "not temp.a" gives a boolean and passes.
  if (auto b = std::get_if<bool>(&result)) return *b;
  throw base::VarLogicExecuteError("执行逻辑" + condition + "失败，接收非布尔类型数据");
}

}  // namespace orvek::recipe
