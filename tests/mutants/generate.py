"""One-line mutants derived mechanically from C++ sources, for tests/mutants/run
--generate: slips nobody picked, so that a random sample of them estimates how
many slips the tests catch.

Operators, each applied to one place on one line of code (never to a
comment, a string or character literal, or a preprocessor line):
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

Binary operators are recognised only with a space on either side, as the
sources are formatted: that keeps template brackets, shifts and references
out.
"""
import re
from dataclasses import dataclass


@dataclass(frozen=True)
class Mutant:
    file: str       # relative to the tree
    line: int       # 1-based
    operator: str
    before: str     # the whole line as it stands
    after: str      # the whole line mutated


def mask(text):
    """The text with comments blanked out and string and character literals
    (quotes included) turned into '_', so that code patterns match code only;
    preprocessor lines (with their continuations) are blanked whole. Offsets
    and line breaks are kept."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, end, fill):
        for k in range(start, end):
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
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            blank(i, end, "_")
            i = end
        elif c == '"':
            k = i + 1
            while k < n and text[k] != '"' and text[k] != "\n":
                k += 2 if text[k] == "\\" else 1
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


def line_mutants(line, code):
    """(operator, mutated line) for one line, given its masked code."""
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
    return found


def generate_mutants(root, files):
    """Every mutant of the files (paths relative to root), in file and line order."""
    mutants = []
    for name in files:
        with open(f"{root}/{name}", encoding="utf-8") as f:
            text = f.read()
        masked = mask(text)
        seen = set()
        for number, (line, code) in enumerate(zip(text.split("\n"), masked), 1):
            if not code.strip():
                continue
            for operator, after in line_mutants(line, code):
                if after != line and (number, after) not in seen:
                    seen.add((number, after))
                    mutants.append(Mutant(name, number, operator, line, after))
    return mutants
