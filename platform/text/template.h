// Text templates over JSON data: "{{" "}}" actions in the manner of Go's
// text/template, in the subset below. Everything outside it is a parse error.
//
//   {{.}} {{.a.b}} {{$x.a}} {{$}}      dotted paths from dot, a variable or the root
//   {{f a b | g c}}                     pipelines: a command's result is the last
//                                       argument of the next one
//   {{(f a).b}} {{f (g a)}}             parenthesised sub-expressions
//   "a\n\u00e9" `raw` 12 -3 0x1f 1.5e3 true false nil     literals
//   {{if p}} {{else if q}} {{else}} {{end}}
//   {{with p}} {{else}} {{end}}         dot is p's value inside
//   {{range p}} {{range $v := p}} {{range $i, $v := p}} {{else}} {{end}}
//                                       lists in order, maps in key order
//                                       (byte order, $i the key); null ranges
//                                       over nothing
//   {{$x := p}} {{$x = p}}              variables, scoped to their block
//   {{/* comment */}}                   comments
//   {{- and -}}                         trim markers (blank after/before the dash)
//   and or not len index print printf eq ne lt le gt ge    built-in functions
//
// define, template, block, break, continue, range over numbers, character
// constants and the like are parse errors.
//
// Truth (if, with, and, or, not): false, 0, null, a missing key and empty
// texts, lists and maps are false; everything else is true.
//
// Printing (an action's value, print, %v and %s): DefaultText below; a null
// or missing value printed by an action is "<no value>".
//
// printf verbs: %v %s (DefaultText of any value), %d (integers; an exact
// integer prints its own digits), %f (any number), %t (booleans), %q (texts,
// quoted with escapes), %x (integers and texts in lower-case hex), %%. Flags
// '-', '+', '0', ' ' and '#' (0x before %x), a width and a precision (%.2f,
// %-8s, %05d) are understood; widths and precisions past 1000000 print
// "%!(BADWIDTH)" / "%!(BADPREC)". A value that does not suit its verb prints
// "%!d(string=abc)", a missing one "%!d(MISSING)", extra ones
// "%!(EXTRA string=a)".
//
// Built-in comparisons: eq (first argument equal to any of the others), ne,
// lt, le, gt, ge. Numbers of every form (integers, floats, exact numbers)
// compare by value with one another, texts by bytes, booleans with booleans;
// null equals only null in eq and ne; other pairs are an execution error.
// Options::funcs replaces any built-in by name and adds new functions.
//
// Data is Json; exact numbers (platform/json) print with their own digits and
// compare like numbers. A parsed Template is immutable: Execute may run in
// any number of threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::tmpl {

// What a path through a map key that is missing gives.
//   kDefault, kZero: null (printed as "<no value>"); going on through it
//                    (.a.b with no a) is an execution error.
//   kError:          an execution error at once ("map has no entry for key").
// A key whose value is null behaves like a missing one under kDefault and
// kZero, and as null (not an error) under kError.
enum class MissingKey { kDefault, kZero, kError };

// A function called with its evaluated arguments. An error ends the
// execution; the execution error's text ends with the function's text and
// keeps the function's error as its cause.
using Func = std::function<Result<Json>(std::span<const Json> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// Output past this many bytes ends the execution with an error.
inline constexpr size_t kMaxOutput = 16u << 20;
// Work of one execution past this many steps ends it with an error: a step
// is a node or pipeline evaluated and a turn of a range; 64 bytes of a text
// built by print or printf and a value copied into a function of
// Options::funcs count one step each.
inline constexpr size_t kMaxSteps = 10'000'000;
// Control blocks and parentheses nest at most this deep; deeper is a parse
// error.
inline constexpr int kMaxNesting = 200;

struct Options {
  MissingKey missing_key = MissingKey::kDefault;
  // Functions by name; they replace the built-ins of the same name.
  FuncMap funcs;
  size_t max_output = kMaxOutput;
  size_t max_steps = kMaxSteps;
  // When set, the value of every action that prints (null for a missing
  // one) goes here, and the returned text is written in its place; an error
  // ends the execution. Text outside actions is written as it stands.
  std::function<Result<std::string>(const Json& value)> on_print{};
};

class Tree;

// What the actions of a parsed template read, for judging a template without
// running it: each path read from dot ({"a", "b"} for .a.b, {} for dot
// itself, wherever dot stands at that point), whether any variable ($, $x)
// is read, every function called (built-ins included), and whether a with
// or range block moves dot.
struct References {
  std::vector<std::vector<std::string>> dot_paths;
  bool variables = false;
  std::set<std::string, std::less<>> functions;
  bool moves_dot = false;
};

class Template {
 public:
  // Parses text; errors read "template: NAME:LINE: ...". The functions that
  // the text calls must be built-ins or in options.funcs.
  static Result<Template> Parse(std::string_view name, std::string_view text, Options options = {});

  // Runs the template over data (dot and $ at first). Errors read
  // "template: NAME:LINE: executing \"NAME\" at <ACTION>: ...". `steps`,
  // when given, receives the steps the execution took (see kMaxSteps).
  Result<std::string> Execute(const Json& data, size_t* steps = nullptr) const;

  const std::string& Name() const;

  // What the template's actions read (see References).
  References Refs() const;

 private:
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;
};

// Parse and execute once.
Result<std::string> Render(std::string_view name, std::string_view text, const Json& data, Options options = {},
                           size_t* steps = nullptr);

// The default text form of a value (Go's %v): a text unchanged; an exact
// number its own digits; an integer in decimal; a float in its shortest form
// (text::FormatFloat); true or false; a list "[a b]"; a map "map[k:v k2:v2]"
// in key order; null "<nil>" (also inside lists and maps).
std::string DefaultText(const Json& v);

// Truth as if, with, and, or and not judge it.
bool IsTrue(const Json& v);

}  // namespace vantri::tmpl
