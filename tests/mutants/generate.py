r"""One-line mutants derived mechanically from C++ sources, for tests/mutants/run
--generate: slips nobody picked, so that a random sample of them estimates how
many slips the tests catch.

Operators, each applied to one place on one line of code (never to a comment
or a preprocessor line, and to a string or character literal only where said
below):
  relational-boundary   a < b <-> a <= b, a > b <-> a >= b
  equality-flipped      a == b <-> a != b
  logical-flipped       a && b <-> a || b
  operand-dropped       one operand of && or || left out
  condition-negated     if (x) -> if (!(x))
  constant-plus-one     an integer literal one larger
  constant-minus-one    an integer literal one smaller
  call-removed          a line that is one call statement becomes an empty statement
  flag-dropped          one named operand of a bitwise or A | B left out (never
                        one whose value is zero, such as O_RDONLY)
  string-char-deleted   one character of a string literal (a raw one on one
                        line too) left out, an escape sequence (\n, \\, \",
                        \x1b, \u{...}) counting as one character and never
                        left half, nor a deletion after which a hex or octal
                        escape would run on into the next character. Only three
                        a literal: the first character, the last and the one
                        in the middle (of the deletions that differ), so that
                        long messages do not outweigh the code. Never in
                        static_assert or extern "C".
  identifiers-swapped   two related identifiers exchanged where they stand
                        next to each other on a line (arguments or operands in
                        the wrong order), and one identifier replaced by its
                        opposite where that name is used within three lines of
                        it in the same function (a copied line not wholly
                        edited). Related are opposites (stdout/stderr,
                        begin/end, read/write, first/second, ...: OPPOSITE_PAIRS),
                        whole or as one word of a snake_case or camelCase name
                        (stdout_bytes/stderr_bytes), and names written alike
                        but for one word that is not the last, which says what
                        the thing is (home_fd/spool_fd, not home_fd/home_path).
                        Never a name being declared, a type's name, a function
                        with a variable, or the two operands of a commutative
                        operator (a | b).
  break-deleted         a break; becomes an empty statement, also after an if
                        on the same line (if (x) break; -> if (x) ;)
  continue-deleted      the same for continue;
  statement-deleted     a line that is one assignment (=, +=, |=, ...),
                        increment or decrement becomes an empty statement;
                        never a declaration, which would leave a name
                        undefined (calls are call-removed's)
  comparison-shifted    what a comparison compares with moved one step: a
                        character literal to the next or previous character
                        (' ' -> '!' or '\x1f'), a named constant K (kMaxNotes)
                        to (K + 1) or (K - 1). Under <, <=, > and >= only the
                        step that is not the relational-boundary mutant again
                        (x < K + 1 is x <= K). An ALL_CAPS name, or a member
                        that holds a bound (limits.max_entries), only under
                        those four: one more than EINTR or SQLITE_OK is another
                        code, not a slip of a bound; and nothing compared with
                        errno.

Binary operators are recognised only with a space on either side, as the
sources are formatted: that keeps template brackets, shifts and references
out. The mutants come in file and line order, and in the same order every
time for the same tree, so that a seed repeats a sample.
"""
import bisect
import re
from dataclasses import dataclass


@dataclass(frozen=True)
class Mutant:
    file: str       # relative to the tree
    line: int       # 1-based
    operator: str
    before: str     # the whole line as it stands
    after: str      # the whole line mutated


def mask(text, literals=None):
    """The text with comments blanked out and string and character literals
    (quotes included) turned into '_', so that code patterns match code only;
    preprocessor lines (with their continuations) are blanked whole. Offsets
    and line breaks are kept. Given a list as literals, it is extended with
    the text offsets (start, end, content start, content end) of each string
    literal that is closed, raw ones included; a literal on a preprocessor
    line is among them, and it is for the caller to leave it out (its masked
    line is blank there)."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, end, fill):
        for k in range(start, min(end, n)):  # a literal left open at the end
            if out[k] != "\n":
                out[k] = fill

    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end, " ")
            i = end
        elif c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end, " ")
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() and text[i - 1] not in "u8LU")
                                                         or text[i - 1] in "8LuU"):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            close = text.find(")" + delimiter + '"', open_paren)
            end = n if close < 0 else close + len(delimiter) + 2
            if close >= 0 and literals is not None:
                literals.append((i, end, open_paren + 1, close))
            blank(i, end, "_")
            i = end
        elif c == '"':
            k = i + 1
            while k < n and text[k] != '"' and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            if k < n and text[k] == '"' and literals is not None:
                literals.append((i, k + 1, i + 1, k))
            blank(i, k + 1, "_")
            i = k + 1
        elif c == "'":
            # A digit separator (60'000) when it sits inside a number.
            k = i - 1
            while k >= 0 and (text[k].isalnum() or text[k] in "_'"):
                k -= 1
            if k + 1 < i and text[k + 1].isdigit():
                i += 1
                continue
            k = i + 1
            while k < n and text[k] != "'" and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
            blank(i, k + 1, "_")
            i = k + 1
        else:
            i += 1
    masked = "".join(out)
    lines = masked.split("\n")
    continued = False
    for number, line in enumerate(lines):
        if continued or line.lstrip().startswith("#"):
            continued = line.rstrip().endswith("\\")
            lines[number] = " " * len(line)
    return lines


TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w']*|::|->|<<=|>>=|<=>|&&|\|\||==|!=|<=|>=|<<|>>|[-+*/%&|^]=|\S")
# What ends an operand of && (and of || where the operator is ||).
ENDS_AND = {"&&", "||", ",", ";", "?", ":", "=", "{", "}", "return", "+=", "-=", "*=", "/=", "%=", "&=", "|=",
            "^=", "<<=", ">>="}
ENDS_OR = ENDS_AND - {"&&"}


def tokens(line):
    return [(m.start(), m.end(), m.group()) for m in TOKEN.finditer(line)]


def operand_bounds(toks, k, ends):
    """Start and end offsets of the operands left and right of token k, or
    None for a side that has none on this line or is not balanced."""
    left = None
    depth = 0
    j = k - 1
    while j >= 0:
        t = toks[j][2]
        if t in ")]":
            depth += 1
        elif t in "([":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and t in ends:
            break
        j -= 1
    if depth == 0 and j + 1 < k:
        left = (toks[j + 1][0], toks[k - 1][1])
    right = None
    depth = 0
    j = k + 1
    while j < len(toks):
        t = toks[j][2]
        if t in "([":
            depth += 1
        elif t in ")]":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and t in ends:
            break
        j += 1
    if depth == 0 and j - 1 > k:
        right = (toks[k + 1][0], toks[j - 1][1])
    return left, right


def matching_paren(line, open_at):
    depth = 0
    for k in range(open_at, len(line)):
        if line[k] == "(":
            depth += 1
        elif line[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return None


def top_level_semicolon(line, start, end):
    """The last ';' between start and end outside any bracket (an if's init
    statement ends there), or None."""
    depth, found = 0, None
    for k in range(start, end):
        if line[k] in "([{":
            depth += 1
        elif line[k] in ")]}":
            depth -= 1
        elif line[k] == ";" and depth == 0:
            found = k
    return found


NUMBER = re.compile(r"(?<![\w.'])(0[xX][0-9a-fA-F']+|0[bB][01']+|\d[\d']*)([uUlLzZ]*)(?![\w.'])")
DECLARATION = re.compile(r"^\s*(const\s+)?(auto|[\w:]+(<[^()]*>)?)\s*[&*]*\s+\w+\s*(=[^=]|\{|:)")
CALL = re.compile(r"^(::)?[A-Za-z_][\w:]*(\s*(\.|->)\s*[A-Za-z_]\w*)*\s*\(")
NOT_CALLS = {"return", "if", "while", "for", "switch", "sizeof", "delete", "throw", "case", "do", "else", "new",
             "static_assert", "alignas", "decltype", "catch"}
FLAG = re.compile(r"[A-Za-z_][\w]*(?:(?:::|\.)[A-Za-z_]\w*)*")
# Flags whose value is zero: leaving one out of an or changes nothing.
ZERO_FLAGS = {"O_RDONLY"}


def integer_variants(text, suffix):
    digits = text.replace("'", "")
    if digits[:2] in ("0x", "0X"):
        value, show = int(digits[2:], 16), (lambda v: digits[:2] + (format(v, "X") if any(c in "ABCDEF" for c in digits) else format(v, "x")))
    elif digits[:2] in ("0b", "0B"):
        value, show = int(digits[2:], 2), (lambda v: digits[:2] + format(v, "b"))
    elif len(digits) > 1 and digits[0] == "0":
        value, show = int(digits, 8), (lambda v: "0" + format(v, "o"))
    else:
        value, show = int(digits), str
    variants = [("constant-plus-one", show(value + 1) + suffix)]
    if value > 0:
        variants.append(("constant-minus-one", show(value - 1) + suffix))
    return variants


def line_mutants(line, code, literals=(), nearby=frozenset()):
    """(operator, mutated line) for one line, given its masked code, the
    (start, end, content start, content end) columns of its string literals,
    and the identifiers of the code within three lines of it, each with
    whether it is used there as a member."""
    found = []
    toks = tokens(code)
    for index, (start, end, t) in enumerate(toks):
        spaced = start > 0 and code[start - 1] == " " and end < len(code) and code[end] == " "
        if spaced and t in ("<", "<=", ">", ">="):
            swap = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}[t]
            found.append(("relational-boundary", line[:start] + swap + line[end:]))
        elif spaced and t in ("==", "!="):
            found.append(("equality-flipped", line[:start] + ("!=" if t == "==" else "==") + line[end:]))
        elif spaced and t in ("&&", "||"):
            found.append(("logical-flipped", line[:start] + ("||" if t == "&&" else "&&") + line[end:]))
            left, right = operand_bounds(toks, index, ENDS_AND if t == "&&" else ENDS_OR)
            if left and right:
                found.append(("operand-dropped", line[:left[0]] + line[right[0]:]))
                found.append(("operand-dropped", line[:left[1]] + line[right[1]:]))
        elif spaced and t == "|":
            after = FLAG.match(code, end + 1)
            if after and code[after.end():after.end() + 1] not in ("(", "[") and after.group() not in ZERO_FLAGS:
                found.append(("flag-dropped", line[:start - 1] + line[after.end():]))
            before = re.search(FLAG.pattern + r"$", code[:start - 1])
            if (before and (before.start() == 0 or code[before.start() - 1] in " (,=!")
                    and before.group() not in ZERO_FLAGS):
                found.append(("flag-dropped", line[:before.start()] + line[end + 1:]))
        elif t == "if" and code[end:end + 2] == " (":
            close = matching_paren(code, end + 1)
            if close is None:
                continue
            inside = (end + 2, close)
            semicolon = top_level_semicolon(code, *inside)
            if semicolon is not None:
                inside = (semicolon + 2, close)
            elif DECLARATION.match(code[inside[0]:inside[1]]):
                continue
            found.append(("condition-negated",
                          line[:inside[0]] + "!(" + line[inside[0]:inside[1]] + ")" + line[inside[1]:]))
    for m in NUMBER.finditer(code):
        for operator, replacement in integer_variants(m.group(1), m.group(2)):
            found.append((operator, line[:m.start()] + replacement + line[m.end():]))
    stripped = code.strip()
    call = CALL.match(stripped)
    if call and stripped.endswith(";") and stripped.split("(")[0].split()[0] not in NOT_CALLS:
        indent = len(code) - len(code.lstrip())
        close = matching_paren(code, indent + call.end() - 1)
        if close is not None and code[close + 1:].strip() == ";":
            found.append(("call-removed", line[:indent] + ";"))
    found += string_char_deletions(line, code, literals)
    found += identifier_swaps(line, code, toks, nearby)
    found += statement_deletions(line, code, toks)
    found += comparison_shifts(line, code, toks)
    return found


# One character of a literal: an escape sequence whole (\n, \\, \x1b, \123,
# \u00e9, \u{...}), so that deleting it never leaves half of one.
ESCAPE = re.compile(r"\\(?:[xuUoN]\{[^}\n]*\}|x[0-9a-fA-F]+|[0-7]{1,3}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)", re.S)
# Past this many, a long message would outweigh the code around it.
LITERAL_DELETIONS = 3


def literal_units(content, raw):
    if raw:
        return list(content)
    units, k = [], 0
    while k < len(content):
        escape = ESCAPE.match(content, k) if content[k] == "\\" else None
        units.append(escape.group() if escape else content[k])
        k += len(units[-1])
    return units


def spread(items, most):
    """The first and last of items and evenly spaced ones between, at most
    `most` in all."""
    if len(items) <= most:
        return list(items)
    picks = sorted({(len(items) - 1) * k // (most - 1) for k in range(most)})
    return [items[k] for k in picks]


def string_char_deletions(line, code, literals):
    found = []
    for start, _, content_start, content_end in literals:
        before = code[:start].rstrip()
        # The linkage of extern "C", and messages no run ever shows.
        if before.endswith("extern") or "static_assert" in code or re.search(r"(deprecated|nodiscard)\s*\($", before):
            continue
        raw = line[start] == "R"
        content = line[content_start:content_end]
        units = literal_units(content, raw)
        shortened = []
        for k in range(len(units)):
            after = "".join(units[:k] + units[k + 1:])
            # A hex or octal escape that would swallow the next character.
            if literal_units(after, raw) != units[:k] + units[k + 1:]:
                continue
            if shortened and shortened[-1] == after:
                continue  # the second of a pair of equal characters
            shortened.append(after)
        for after in spread(shortened, LITERAL_DELETIONS):
            found.append(("string-char-deleted", line[:content_start] + after + line[content_end:]))
    return found


OPPOSITE_PAIRS = [("stdout", "stderr"), ("first", "second"), ("before", "after"), ("begin", "end"),
                  ("read", "write"), ("in", "out"), ("source", "target"), ("from", "to"), ("min", "max"),
                  ("lower", "upper"), ("head", "tail"), ("old", "new"), ("parent", "child"), ("left", "right"),
                  ("start", "end"), ("front", "back"), ("input", "output"), ("lhs", "rhs")]
OPPOSITES = {}
for one, other in OPPOSITE_PAIRS:
    OPPOSITES.setdefault(one, []).append(other)
    OPPOSITES.setdefault(other, []).append(one)
KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
    char32_t class compl concept const consteval constexpr constinit const_cast continue co_await co_return
    co_yield decltype default delete do double dynamic_cast else enum explicit export extern false final float
    for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or or_eq
    override private protected public register reinterpret_cast requires return short signed sizeof static
    static_assert static_cast struct switch template this thread_local throw true try typedef typeid typename
    union unsigned using virtual void volatile wchar_t while xor xor_eq""".split())
# Words after which a name is being declared (int x, const auto y), not used.
DECLARING = set("""auto bool char char8_t char16_t char32_t class const constexpr constinit double enum float
    inline int long mutable short signed static struct typename union unsigned void volatile wchar_t""".split())
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
# The words of an identifier: snake_case, camelCase, ALL_CAPS and digits.
PART = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|\d+")
STRUCTURED_BINDING = re.compile(r"\bauto\s*&{0,2}\s*\[")
# Names of types (size_t, RemovalFailure): exchanging them is seldom the
# slip, and seldom builds.
TYPE_NAME = re.compile(r"\w+_t|[A-Z][a-z]\w*")
# What, between two operands and nothing else, makes their exchange no change.
COMMUTATIVE = {"|", "&", "^", "+", "*", "==", "!=", "&&", "||"}


def identifier_parts(name):
    return [(m.start(), m.end(), m.group()) for m in PART.finditer(name)]


def same_case(word, like):
    """word written as like is: STDOUT, Read or read."""
    if like.isupper() and len(like) > 1:
        return word.upper()
    return word.capitalize() if like[:1].isupper() else word


def declared(code, toks, k):
    """Whether token k is a name being declared (a parameter, a variable, a
    function being defined, a structured binding): renaming it is a
    different slip, or none."""
    if k == 0:
        return False
    for binding in STRUCTURED_BINDING.finditer(code):
        close = code.find("]", binding.end())
        if binding.end() <= toks[k][0] < close:
            return True
    prev = toks[k - 1][2]
    if IDENTIFIER.fullmatch(prev):
        return prev not in KEYWORDS or prev in DECLARING
    if prev in ("*", "&", "&&", ">") and k >= 2 and code[toks[k - 1][0] - 1] != " " and code[toks[k - 1][1]] == " ":
        return True
    return prev in ("~", "operator")


def related(one, other):
    """Whether two identifiers name things of very likely the same type: they
    are opposites, or all but one word of them is written alike, and that
    word is an opposite of the other one or is not the last (home_fd and
    spool_fd, not home_fd and home_path, whose last word says what it is)."""
    if one.lower() in OPPOSITES and other.lower() in OPPOSITES[one.lower()]:
        return True
    a, b = identifier_parts(one), identifier_parts(other)
    if one == other or len(a) != len(b):
        return False
    differ = [k for k in range(len(a)) if a[k][2].lower() != b[k][2].lower()]
    if len(differ) != 1:
        return False
    k = differ[0]
    if one[:a[k][0]] + one[a[k][1]:] != other[:b[k][0]] + other[b[k][1]:]:
        return False  # xOpen and vfs_open, O_PATH and directory_path
    return b[k][2].lower() in OPPOSITES.get(a[k][2].lower(), ()) or (len(a) >= 2 and k < len(a) - 1)


def member(toks, k):
    return k > 0 and toks[k - 1][2] in (".", "->")


def identifier_swaps(line, code, toks, nearby):
    """Exchanges of two related identifiers that stand next to each other on
    the line (arguments or operands given in the wrong order), and one
    identifier replaced by its opposite when that is a name used within three
    lines (the copied line whose stdout was not made stderr)."""
    if code[:1].strip():
        return []  # a definition or declaration at namespace scope
    names = [k for k, (start, end, t) in enumerate(toks)
             if IDENTIFIER.fullmatch(t) and t not in KEYWORDS and line[start:end] == t and not TYPE_NAME.fullmatch(t)]
    usable = {k for k in names if not declared(code, toks, k)}

    def called(k):
        following = toks[k + 1] if k + 1 < len(toks) else None
        return following is not None and (following[2] in ("(", "{") or
                                          following[2] == "<" and following[0] == toks[k][1])

    found = []
    for x, i in enumerate(names):
        for j in names[x + 1:]:
            one, other = toks[i][2], toks[j][2]
            if toks[j][2] == one:
                break  # a nearer occurrence of the first pairs with what follows
            if not related(one, other) or i not in usable or j not in usable or called(i) != called(j):
                continue  # a function and a variable, say: not of one type
            if any(toks[m][2] == other for m in names[x + 1:] if m < j):
                continue
            between = [t for _, _, t in toks[i + 1:j]]
            alone = ((i == 0 or toks[i - 1][2] not in (".", "->", "::"))
                     and (j + 1 == len(toks) or toks[j + 1][2] not in (".", "->", "::", "(", "[")))
            if len(between) == 1 and between[0] in COMMUTATIVE and alone:
                continue
            s1, e1, s2, e2 = toks[i][0], toks[i][1], toks[j][0], toks[j][1]
            found.append(("identifiers-swapped", line[:s1] + other + line[e1:s2] + one + line[e2:]))
    for k in sorted(usable):
        start, end, name = toks[k]
        for part_start, part_end, part in identifier_parts(name):
            for opposite in OPPOSITES.get(part.lower(), ()):
                replaced = name[:part_start] + same_case(opposite, part) + name[part_end:]
                if replaced != name and (replaced, member(toks, k)) in nearby:
                    found.append(("identifiers-swapped", line[:start] + replaced + line[end:]))
    return found


ASSIGNMENT = re.compile(r"\*?[A-Za-z_](?:[\w.\[\]]|->)*\s*(?:[-+*/%&|^]?=(?!=)|<<=|>>=|\+\+|--)")
STEPPED = re.compile(r"(?:\+\+|--)[A-Za-z_](?:[\w.\[\]]|->)*\s*;")


def statement_deletions(line, code, toks):
    found = []
    for index, (start, end, t) in enumerate(toks):
        if t in ("break", "continue") and index + 1 < len(toks) and toks[index + 1][2] == ";":
            found.append((t + "-deleted", line[:start] + line[toks[index + 1][0]:]))
    stripped = code.strip()
    if ((ASSIGNMENT.match(stripped) or STEPPED.match(stripped)) and stripped.endswith(";")
            and top_level_semicolon(stripped, 0, len(stripped) - 1) is None
            and all(stripped.count(a) == stripped.count(b) for a, b in ("()", "[]", "{}"))):
        indent = len(code) - len(code.lstrip())
        found.append(("statement-deleted", line[:indent] + ";"))
    return found


CONSTANT = re.compile(r"k[A-Z]\w*|[A-Z][A-Z0-9_]*[A-Z0-9]")
# Names that are no number: one more than them is nonsense, not a slip.
NOT_NUMBERS = {"NULL", "EOF", "MAP_FAILED", "SIG_ERR", "SIG_DFL", "SIG_IGN", "INVALID_HANDLE_VALUE"}
# Words of a member that holds a bound (limits.max_entries), not a quantity
# measured against one (st_size).
BOUNDS = {"max", "maximum", "min", "minimum", "limit", "limits", "most", "least", "capacity", "threshold"}
RELATIONAL = {"<", "<=", ">", ">="}
# After a shift one way, < K would be <= K (and so on), which the
# relational-boundary mutant of the same line already is: that way is left out.
REDUNDANT_STEP = {("right", "<"): +1, ("right", "<="): -1, ("right", ">"): -1, ("right", ">="): +1,
                  ("left", "<"): -1, ("left", "<="): +1, ("left", ">"): +1, ("left", ">="): -1}
ENDS_OPERAND = {")", ";", ",", "&&", "||", "?", ":", "]", "}"}
STARTS_OPERAND = {"(", ",", "&&", "||", "=", "return", "!", "?", ":", "{", "["}
CHAR_LITERAL = re.compile(r"(u8|u|U|L)?'(\\.[^']*|[^'\\])'")
CHAR_ESCAPES = {"\n": r"\n", "\t": r"\t", "\r": r"\r", "\0": r"\0", "'": r"\'", "\\": r"\\"}


def char_value(body):
    """The value of a character literal's body, or None when it is not one
    character of one byte."""
    if body[0] != "\\":
        return ord(body) if ord(body) < 0x80 else None
    simple = {"n": 10, "t": 9, "r": 13, "0": 0, "a": 7, "b": 8, "f": 12, "v": 11, "'": 39, '"': 34, "\\": 92, "?": 63}
    if body[1:] in simple:
        return simple[body[1:]]
    if re.fullmatch(r"\\x[0-9a-fA-F]{1,2}", body):
        return int(body[2:], 16)
    if re.fullmatch(r"\\[0-7]{1,3}", body):
        value = int(body[1:], 8)
        return value if value <= 0xFF else None
    return None


def char_body(value, like):
    """A character literal's body for value, written as like is (hex, octal or
    plain), or None when there is no such character."""
    if not 0 <= value <= 0xFF:
        return None
    if like.startswith("\\x"):
        digits = format(value, "0%dx" % max(len(like) - 2, 2))
        return "\\x" + (digits.upper() if any(c in "ABCDEF" for c in like) else digits)
    if re.fullmatch(r"\\[0-7]+", like) and (like != "\\0" or value < 8):
        return "\\" + format(value, "o")
    if value in (0, 9, 10, 13, 39, 92):
        return CHAR_ESCAPES[chr(value)]
    if 0x20 <= value < 0x7F:
        return chr(value)
    return "\\x%02x" % value


def operand_chain(toks, first, step):
    """The last token index of a name such as a.b->c::d read from token first
    towards step (+1 or -1)."""
    k = first
    while (0 <= k + 2 * step < len(toks) and toks[k + step][2] in (".", "->", "::")
           and IDENTIFIER.fullmatch(toks[k + 2 * step][2])):
        k += 2 * step
    return k


def comparison_shifts(line, code, toks):
    """A comparison with a character literal or a named constant moved one
    step: the character next to it, or (K + 1) and (K - 1)."""
    found = []
    for index, (start, end, t) in enumerate(toks):
        if not (t in RELATIONAL or t in ("==", "!=")):
            continue
        if not (start > 0 and code[start - 1] == " " and end < len(code) and code[end] == " "):
            continue
        for side, first, step in (("right", index + 1, +1), ("left", index - 1, -1)):
            other_side = index - 1 if step > 0 else index + 1
            if not 0 <= first < len(toks) or (0 <= other_side < len(toks) and toks[other_side][2] == "errno"):
                continue  # an error code, whose neighbour is another code
            last = operand_chain(toks, first, step)
            outside = last + step
            if 0 <= outside < len(toks) and toks[outside][2] not in (ENDS_OPERAND if step > 0 else STARTS_OPERAND):
                continue
            low, high = sorted((first, last))
            span = (toks[low][0], toks[high][1])
            text = line[span[0]:span[1]]
            steps = [+1, -1]
            if t in RELATIONAL:
                steps.remove(REDUNDANT_STEP[(side, t)])
            literal = CHAR_LITERAL.fullmatch(text)
            if literal:
                value = char_value(literal.group(2))
                if value is None:
                    continue
                for delta in steps:
                    body = char_body(value + delta, literal.group(2))
                    if body is not None:
                        shifted = (literal.group(1) or "") + "'" + body + "'"
                        found.append(("comparison-shifted", line[:span[0]] + shifted + line[span[1]:]))
                continue
            if code[span[0]:span[1]] != text:
                continue  # a string literal, or something masked
            names = [toks[k][2] for k in range(low, high + 1, 2)]
            name = names[-1]
            of_member = "." in text or "->" in text
            if not CONSTANT.fullmatch(name) and not of_member:
                continue
            if "::" in text and any(n[:1].isupper() for n in names[:-1]):
                continue  # very likely a scoped enumerator, which has no + 1
            if name.startswith("k") and name[1:2].isupper():
                pass
            elif of_member and not CONSTANT.fullmatch(name):
                words = {p[2].lower() for p in identifier_parts(name)}
                if t not in RELATIONAL or not words & BOUNDS:
                    continue
            elif t not in RELATIONAL or name in NOT_NUMBERS:
                # One more than a code such as EINTR or SQLITE_OK is another
                # code: that is no slip of a bound.
                continue
            for delta in steps:
                shifted = "(" + text + (" + 1)" if delta > 0 else " - 1)")
                found.append(("comparison-shifted", line[:span[0]] + shifted + line[span[1]:]))
    return found


def text_mutants(name, text):
    """Every mutant of one file's text, in line order."""
    literals = []
    masked = mask(text, literals)
    lines = text.split("\n")
    line_starts = [0]
    for line in lines[:-1]:
        line_starts.append(line_starts[-1] + len(line) + 1)
    by_line = {}
    for start, end, content_start, content_end in literals:
        number = bisect.bisect_right(line_starts, start) - 1
        offset = line_starts[number]
        if "\n" in text[start:end] or masked[number][start - offset] != "_":
            continue  # across lines, or on a preprocessor line
        by_line.setdefault(number, []).append((start - offset, end - offset, content_start - offset,
                                               content_end - offset))
    # A name used nearby as a member (.second) does not make a variable of
    # that name, nor the other way round.
    identifiers = []
    for code in masked:
        toks = tokens(code)
        identifiers.append({(t, member(toks, k)) for k, (_, _, t) in enumerate(toks) if IDENTIFIER.fullmatch(t)})
    mutants = []
    seen = set()
    for number, (line, code) in enumerate(zip(lines, masked)):
        if not code.strip():
            continue
        # Three lines either way, within the function: a line that starts in
        # the first column is its head (parameters in scope) above and the
        # next definition below.
        first = number
        while first > max(0, number - 3) and not masked[first][:1].strip():
            first -= 1
        last = number
        while last < min(len(masked) - 1, number + 3) and not masked[last + 1][:1].strip():
            last += 1
        nearby = set().union(*identifiers[first:last + 1])
        for operator, after in line_mutants(line, code, by_line.get(number, ()), nearby):
            if after != line and (number, after) not in seen:
                seen.add((number, after))
                mutants.append(Mutant(name, number + 1, operator, line, after))
    return mutants


def generate_mutants(root, files):
    """Every mutant of the files (paths relative to root), in file and line order."""
    mutants = []
    for name in files:
        with open(f"{root}/{name}", encoding="utf-8") as f:
            mutants += text_mutants(name, f.read())
    return mutants
