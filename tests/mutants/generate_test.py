#!/usr/bin/env python3
"""The mutant operators of generate.py on small hand-made sources: the exact
mutants each must make, and near misses that must make none.

  python3 tests/mutants/generate_test.py
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ left in the tree
import generate  # noqa: E402


def mutants(source, operator=None):
    """The mutated lines (whole, indentation kept) of source by operator, or
    by any operator, in the generator's order."""
    found = generate.text_mutants("example.cpp", source)
    for m in found:
        assert m.after != m.before, m
        assert source.split("\n")[m.line - 1] == m.before, m
    return [m.after for m in found if operator is None or m.operator == operator]


class StringCharDeleted(unittest.TestCase):
    op = "string-char-deleted"

    def test_a_short_literal_loses_each_character(self):
        self.assertEqual(mutants('  f("abc");', self.op), ['  f("bc");', '  f("ac");', '  f("ab");'])

    def test_a_long_literal_loses_its_first_middle_and_last_character_only(self):
        self.assertEqual(mutants('  f("abcdef");', self.op), ['  f("bcdef");', '  f("abdef");', '  f("abcde");'])

    def test_an_escape_sequence_goes_whole(self):
        self.assertEqual(mutants(r'  f("a\nb");', self.op), [r'  f("\nb");', r'  f("ab");', r'  f("a\n");'])
        self.assertEqual(mutants(r'  f("\"\\");', self.op), [r'  f("\\");', r'  f("\"");'])
        self.assertEqual(mutants(r'  f("\u{1F600}!");', self.op), [r'  f("!");', r'  f("\u{1F600}");'])

    def test_no_hex_escape_is_left_to_swallow_the_next_character(self):
        # Without the [, \x1b0 would be one escape, out of range.
        self.assertEqual(mutants(r'  f("\x1b[0m");', self.op), [r'  f("[0m");', r'  f("\x1b[m");', r'  f("\x1b[0");'])

    def test_one_of_two_equal_characters_is_one_mutant(self):
        self.assertEqual(mutants('  f("aab");', self.op), ['  f("ab");', '  f("aa");'])

    def test_a_raw_literal_on_one_line_loses_characters_as_they_stand(self):
        self.assertEqual(mutants('  f(R"(a"b)");', self.op), ['  f(R"("b)");', '  f(R"(ab)");', '  f(R"(a")");'])

    def test_each_literal_of_a_line(self):
        self.assertEqual(mutants('  f("ab", "c");', self.op), ['  f("b", "c");', '  f("a", "c");', '  f("ab", "");'])

    def test_near_misses(self):
        for source in ['  // f("abc");', '  /* f("abc"); */', '#include "abc.h"', '#define NAME "abc"',
                       '#define NAME \\\n  "abc"', '  static_assert(true, "abc");', 'extern "C" {', "  f('a');",
                       '  f("");', '  f("abc\\\n  def");']:
            with self.subTest(source=source):
                self.assertEqual(mutants(source, self.op), [])


class IdentifiersSwapped(unittest.TestCase):
    op = "identifiers-swapped"

    def test_opposite_words_of_names_on_one_line(self):
        self.assertEqual(mutants("  dup2(stdout_fd, stderr_fd);", self.op),
                         ["  dup2(stderr_fd, stdout_fd);",   # exchanged
                          "  dup2(stderr_fd, stderr_fd);",   # one replaced by the other
                          "  dup2(stdout_fd, stdout_fd);"])

    def test_opposite_names(self):
        self.assertEqual(mutants("  std::sort(v.begin(), v.end());", self.op),
                         ["  std::sort(v.end(), v.begin());", "  std::sort(v.end(), v.end());",
                          "  std::sort(v.begin(), v.begin());"])

    def test_names_alike_but_for_a_word_that_is_not_the_last_are_exchanged(self):
        self.assertEqual(mutants("  copy(home_fd, spool_fd);", self.op), ["  copy(spool_fd, home_fd);"])
        self.assertEqual(mutants("  n = kMaxEntries - kMinEntries;", self.op),
                         ["  n = kMinEntries - kMaxEntries;", "  n = kMinEntries - kMinEntries;",
                          "  n = kMaxEntries - kMaxEntries;"])

    def test_a_name_is_replaced_by_its_opposite_used_within_three_lines(self):
        source = ("  a = stdout_text(outcome);\n"
                  "  b = 1;\n"
                  "  c = 2;\n"
                  "  d = STDERR_FILENO;\n"
                  "  e = 3;\n"
                  "  f = 4;\n"
                  "  g = 5;\n"
                  "  h = stderr_text(outcome);\n")
        self.assertEqual(mutants(source, self.op), [])
        self.assertEqual(mutants(source.replace("STDERR_FILENO", "STDOUT_FILENO + stderr_text"), self.op),
                         ["  a = stderr_text(outcome);",      # stderr_text is three lines down
                          "  d = STDOUT_FILENO + stdout_text;"])  # h = stderr_text(...) has none near

    def test_near_misses(self):
        for source in [
            "  copy(home_fd, home_path);",               # the last word says what it is
            "  mask = R_OK | W_OK;",                      # the order of an or is no matter
            "  if (x) throw os_error(pidfd_error);",      # a function and a variable
            "  // dup2(stdout_fd, stderr_fd);",
            '  f("stdout", "stderr");',
            "void f(int in, int out);",                   # at namespace scope
            "  Pipe(int in, int out);",                   # names being declared
            "  const auto [first, second] = pair;",
            "  x = pair.first;\n  y = second;",           # a member and a variable
            "  vfs.xOpen = vfs_open;",                    # written otherwise
            "  auto a = static_cast<idtype_t>(b) + static_cast<id_t>(c);",  # types
            "void f() {\n  out = stdout_bytes;\n}\nvoid g() {\n  err = stderr_bytes;\n}",  # another function
        ]:
            with self.subTest(source=source):
                self.assertEqual(mutants(source, self.op), [])


class StatementsDeleted(unittest.TestCase):
    def test_break_and_continue(self):
        self.assertEqual(mutants("    break;", "break-deleted"), ["    ;"])
        self.assertEqual(mutants("    if (x) continue;  // why", "continue-deleted"), ["    if (x) ;  // why"])
        self.assertEqual(mutants("    default: break;", "break-deleted"), ["    default: ;"])

    def test_a_line_that_is_one_assignment_increment_or_decrement(self):
        for source in ["    x += 2;", "    ++count;", "    count--;", "    a.b[i] = c;", "    p->q |= FLAG;",
                       "    *out = value;", "    text += \"; more\";", "    need = 3, lo = 0xA0;"]:
            with self.subTest(source=source):
                self.assertEqual(mutants(source, "statement-deleted"), ["    ;"])

    def test_near_misses(self):
        for source in ["    int x = 1;", "    const auto y = f();", "    std::string s = t;", "    return x = 1;",
                       "    x = f(a,", "    for (i = 0; i < n; ++i) x = 1;", "    // x = 1;", "    f(x);",
                       "    x == y;", "    x = 1; y = 2;", "#define STEP x += 1;", "    breakage();",
                       "    while (x) { break_even(); }"]:
            with self.subTest(source=source):
                self.assertEqual([a for op in ("statement-deleted", "break-deleted", "continue-deleted")
                                  for a in mutants(source, op)], [])


class ComparisonShifted(unittest.TestCase):
    op = "comparison-shifted"

    def test_a_character_literal(self):
        self.assertEqual(mutants("  if (c == 'a') x();", self.op), ["  if (c == 'b') x();", "  if (c == '`') x();"])
        self.assertEqual(mutants(r"  if (c != '\n') x();", self.op),
                         [r"  if (c != '\x0b') x();", r"  if (c != '\t') x();"])
        self.assertEqual(mutants(r"  if (c == '\x7f') x();", self.op),
                         [r"  if (c == '\x80') x();", r"  if (c == '\x7e') x();"])
        self.assertEqual(mutants(r"  if (c == '\'') x();", self.op), ["  if (c == '(') x();", "  if (c == '&') x();"])
        self.assertEqual(mutants(r"  if (c == '\\') x();", self.op), ["  if (c == ']') x();", "  if (c == '[') x();"])
        self.assertEqual(mutants("  return c != U' ';", self.op), ["  return c != U'!';", r"  return c != U'\x1f';"])

    def test_under_an_order_only_the_step_that_is_not_the_boundary_mutant(self):
        # c < ' ' + 1 would be c <= ' ', which relational-boundary makes.
        self.assertEqual(mutants("  if (c < ' ') x();", self.op), [r"  if (c < '\x1f') x();"])
        self.assertEqual(mutants("  if (c >= ' ') x();", self.op), [r"  if (c >= '\x1f') x();"])
        self.assertEqual(mutants("  if (c > ' ') x();", self.op), ["  if (c > '!') x();"])
        self.assertEqual(mutants("  if (n < kMaxEntries) x();", self.op), ["  if (n < (kMaxEntries - 1)) x();"])
        self.assertEqual(mutants("  if (n <= limits.max_entries) x();", self.op),
                         ["  if (n <= (limits.max_entries + 1)) x();"])
        self.assertEqual(mutants("  if (n > PIPE_BUF) x();", self.op), ["  if (n > (PIPE_BUF + 1)) x();"])
        self.assertEqual(mutants("  if (kMax < n) x();", self.op), ["  if ((kMax + 1) < n) x();"])

    def test_a_named_constant_under_equality_both_ways(self):
        self.assertEqual(mutants("  if (n == kLimit) x();", self.op),
                         ["  if (n == (kLimit + 1)) x();", "  if (n == (kLimit - 1)) x();"])

    def test_near_misses(self):
        for source in ["  if (errno == kOtherMount) x();",  # an error code
                       "  if (rc == SQLITE_OK) x();",       # a code, not a bound
                       "  if (n < kMax * 2) x();",          # not the whole operand
                       "  if (k == Kind::kFile) x();",      # a scoped enumerator
                       '  if (s == "a") x();',
                       "  if (n > entry.size) x();",        # measured, not a bound
                       "  if (n < 10) x();",                # the constant operators' own
                       r"  if (c == '\u00e9') x();",        # not one byte
                       "  // if (c == 'a') x();",
                       "#if X == 'a'",
                       "  std::vector<Entry> entries;"]:
            with self.subTest(source=source):
                self.assertEqual(mutants(source, self.op), [])


class FirstOperators(unittest.TestCase):
    """The operators the sampling began with, each on its own."""

    def test_a_relational_boundary_both_ways(self):
        self.assertEqual(mutants("  if (a > b) f();", "relational-boundary"), ["  if (a >= b) f();"])
        self.assertEqual(mutants("  if (a >= b) f();", "relational-boundary"), ["  if (a > b) f();"])

    def test_equality_flipped_both_ways(self):
        self.assertEqual(mutants("  if (a == b) f();", "equality-flipped"), ["  if (a != b) f();"])
        self.assertEqual(mutants("  if (a != b) f();", "equality-flipped"), ["  if (a == b) f();"])

    def test_a_call_statement_removed(self):
        self.assertEqual(mutants("  close(fd);", "call-removed"), ["  ;"])

    def test_each_flag_of_an_or_dropped_but_one_whose_value_is_zero(self):
        self.assertEqual(mutants("  int fd = open(p, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);", "flag-dropped"),
                         ["  int fd = open(p, O_RDONLY | O_NOFOLLOW);", "  int fd = open(p, O_RDONLY | O_CLOEXEC);"])
        self.assertEqual(mutants("  int m = O_WRONLY | O_CLOEXEC;", "flag-dropped"),
                         ["  int m = O_WRONLY;", "  int m = O_CLOEXEC;"])

    def test_a_preprocessor_line_is_never_mutated(self):
        self.assertEqual(mutants("#if A == 1 && B < 2"), [])
        self.assertEqual(mutants("#define CLOSE(fd) close(fd); \\\n  x = 1;"), [])
        # The near miss: the same code outside the preprocessor is.
        self.assertNotEqual(mutants("  if (A == 1 && B < 2) f();"), [])


class Generation(unittest.TestCase):
    def test_the_same_source_gives_the_same_mutants(self):
        source = '  if (c == \'a\') out += "abc";\n  std::sort(v.begin(), v.end());\n  break;\n'
        self.assertEqual(generate.text_mutants("a.cpp", source), generate.text_mutants("a.cpp", source))

    def test_the_earlier_operators_are_unchanged(self):
        self.assertEqual(mutants("  if (a < b && c) f(1);"),
                         ["  if (!(a < b && c)) f(1);", "  if (a <= b && c) f(1);", "  if (a < b || c) f(1);",
                          "  if (c) f(1);", "  if (a < b) f(1);", "  if (a < b && c) f(2);",
                          "  if (a < b && c) f(0);"])

    def test_a_comment_inside_a_line_is_never_mutated(self):
        comment = '  // "abc" stdout stderr break; \'a\''
        self.assertEqual(mutants("  x = 1;" + comment), ["  x = 2;" + comment, "  x = 0;" + comment, "  ;"])


if __name__ == "__main__":
    unittest.main()
