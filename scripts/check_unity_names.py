#!/usr/bin/env python3
"""Fails when two files compiled together in one unity source define the same file-local name.

A unity build compiles several .cpp files as one translation unit. Names a file keeps to itself
(those in an anonymous namespace, `static` functions and variables, `const`/`constexpr` variables
at namespace scope) then meet the same names of the other files of the group: two types or
variables of one name fail to compile, but two functions of one name silently become overloads,
and a call may then pick the other file's helper. This script reads the unity sources CMake wrote
into a build folder (found through its compile_commands.json), parses every included file with a
small tokenizer and reports each file-local name that two files of one group define in the same
namespace. It also reports `using namespace` at file scope and macros a file defines without
undefining them, which leak into the files after it in the group.

    python3 scripts/check_unity_names.py BUILD_DIR [--source-root DIR]
    python3 scripts/check_unity_names.py --files A.cpp B.cpp ...   (one group given by hand)

Exit status 0 when no group has a clash, 1 when one has (each clash is printed), 2 when the build
folder has no unity sources (the check would prove nothing).

Limits of the heuristic parser (it is no C++ front end):
- Preprocessor conditionals are ignored: both branches of an #if are read as code.
- Names made by macros, and declarations that macros hide, are not seen.
- Only the first declarator of `int a, b;` is taken; names declared in `struct {..} x;` after the
  brace are not seen.
- Two file-local names clash only when declared in the same enclosing named namespace; a name in an
  outer namespace that an inner one hides is not reported (the inner one wins in both builds).
- A file-local name of one file that merely hides a header's name used unqualified by a later file
  of the group is not reported: only definitions are compared, not uses.
- Enumerators of unscoped enums are taken as names; members of classes are not (they are scoped).
"""
import argparse
import json
import os
import re
import sys
from collections import defaultdict

UNITY_SOURCE = re.compile(r"[/\\]Unity[/\\]unity_[^/\\]*\.(cxx|c)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

TOKEN = re.compile(
    r"""(?P<raw>\bR"(?P<delim>[^()\\\s]{0,16})\()"""  # raw string opening
    r"""|(?P<str>"(?:\\.|[^"\\\n])*")"""
    r"""|(?P<chr>'(?:\\.|[^'\\\n])+')"""
    r"""|(?P<lcom>//[^\n]*)"""
    r"""|(?P<bcom>/\*.*?\*/)"""
    r"""|(?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)"""
    r"""|(?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)"""
    r"""|(?P<id>[A-Za-z_]\w*)"""
    r"""|(?P<op>::|->|\[\[|\]\]|.)""",
    re.S | re.M)

# Words after which `name(` is a call, not a declaration.
CALL_CONTEXT_WORDS = {"return", "throw", "else", "case", "new", "delete", "co_return", "co_await",
                      "co_yield", "sizeof", "decltype", "noexcept", "not", "and", "or", "typename"}
# Namespaces whose using-directive cannot hide anything: they hold only literal operators.
HARMLESS_USING_NAMESPACES = {"std::literals", "std::chrono_literals", "std::string_literals",
                             "std::string_view_literals", "std::literals::chrono_literals",
                             "std::literals::string_literals", "std::literals::string_view_literals"}

# GoogleTest's macros look like functions defined at namespace scope in every test file.
TEST_MACROS = {
    "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "TYPED_TEST_SUITE", "TYPED_TEST_SUITE_P",
    "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TEST_SUITE_P", "INSTANTIATE_TYPED_TEST_SUITE_P",
    "MATCHER", "MATCHER_P", "MATCHER_P2", "ACTION", "ACTION_P", "FRIEND_TEST",
}

KEYWORDS_NOT_NAMES = TEST_MACROS | {
    "const", "constexpr", "constinit", "consteval", "static", "inline", "extern", "volatile",
    "unsigned", "signed", "long", "short", "int", "char", "bool", "double", "float", "void", "auto",
    "struct", "class", "union", "enum", "typename", "template", "operator", "mutable", "thread_local",
    "noexcept", "decltype", "std", "size_t", "explicit", "friend", "virtual", "return", "if", "for",
    "while", "switch", "do", "else", "case", "default", "sizeof", "alignas", "final", "override",
}


def tokenize(text):
    """Tokens of the code with comments, strings, characters and preprocessor lines dropped
    (strings become one "STR" token), plus the preprocessor lines themselves."""
    tokens, pp = [], []
    pos = 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            pos += 1
            continue
        kind = m.lastgroup
        if kind == "delim":
            kind = "raw"
        if kind == "raw":
            end = text.find(")" + m.group("delim") + '"', m.end())
            pos = len(text) if end < 0 else end + len(m.group("delim")) + 2
            tokens.append("STR")
            continue
        pos = m.end()
        if kind in ("lcom", "bcom"):
            continue
        if kind == "pp":
            pp.append(m.group())
            continue
        if kind == "str":
            tokens.append("STR")
        elif kind in ("chr", "num"):
            tokens.append("0")
        elif kind == "op" and m.group().isspace():
            continue
        else:
            tokens.append(m.group())
    return tokens, pp


def tight(tokens):
    """Tokens joined as code is written: a space only between two words."""
    out = ""
    for t in tokens:
        if out and re.match(r"\w", t) and re.match(r".*\w$", out):
            out += " "
        out += t
    return out


def skip_angles(toks, i):
    """Index after the balanced <...> that starts at toks[i]."""
    depth = 0
    while i < len(toks):
        t = toks[i]
        if t == "<":
            depth += 1
        elif t == ">":
            depth -= 1
        elif t == ">>":
            depth -= 2
        elif t in ("{", ";"):
            return i
        i += 1
        if depth <= 0:
            return i
    return i


def strip_prefixes(stmt):
    """The statement without its template headers and attributes."""
    out = []
    i = 0
    while i < len(stmt):
        if stmt[i] == "template" and i + 1 < len(stmt) and stmt[i + 1] == "<":
            i = skip_angles(stmt, i + 1)
            continue
        if stmt[i] == "[[":
            while i < len(stmt) and stmt[i] != "]]":
                i += 1
            i += 1
            continue
        out.append(stmt[i])
        i += 1
    return out


def declared_name(stmt):
    """(name, kind) that a namespace-scope statement declares, or None.
    kind: 'type', 'function', 'variable', 'alias of <its target>', 'using-namespace'."""
    s = strip_prefixes(stmt)
    if not s:
        return None
    if s[0] == "using":
        if len(s) > 1 and s[1] == "namespace":
            return ("::".join(t for t in s[2:] if t != "::"), "using-namespace")
        if len(s) > 2 and s[2] == "=":
            return (s[1], "alias of " + tight(s[3:]))
        if "=" not in s and len(s) > 2:
            return (s[-1], "using-declaration of " + tight(s[1:]))
        return None
    if s[0] == "namespace":  # namespace alias
        return (s[1], "alias of " + tight(s[3:])) if len(s) > 2 and s[2] == "=" else None
    if s[0] == "typedef":
        ids = [t for t in s if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS_NOT_NAMES]
        return (ids[-1], "alias of " + tight(s[1:-1])) if ids else None
    if s[0] in ("static_assert", "extern") or s[0] == "STR":
        return None
    if s[0] == "friend":
        return None
    # The name is the last identifier before the first '(' '=' '{' '[' ';' outside template brackets.
    depth = 0
    last = None
    prev = None
    for j, t in enumerate(s):
        if t == "<" and depth >= 0 and last is not None and prev not in ("operator",):
            depth += 1
        elif t == ">" and depth > 0:
            depth -= 1
        elif t == ">>" and depth > 0:
            depth = max(0, depth - 2)
        elif depth == 0 and t in ("(", "=", "{", "{}", "[", ";", ":"):
            if t == ":" and j + 1 < len(s) and s[j + 1] == ":":
                pass
            else:
                if last is None or last == "operator":
                    return None
                if prev == "::" or (j >= 2 and s[j - 2] == "::"):
                    return None  # an out-of-line definition of something declared elsewhere
                if t == "(":
                    # `T name(args);` may be a variable too; both are names of the file.
                    is_var = any(x in ("=",) for x in s[:j])
                    return (last, "variable" if is_var else "function")
                return (last, "variable")
        elif depth == 0 and re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS_NOT_NAMES:
            last = t
        elif depth == 0 and t == "operator":
            last = "operator"
        prev = t
    return None


def further_declarators(stmt):
    """The names after the first in `int a = 1, b = 2;` (commas outside brackets)."""
    names = []
    depth = 0
    s = strip_prefixes(stmt)
    for j, t in enumerate(s):
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
        elif t == "," and depth == 0 and j + 1 < len(s) and re.match(r"[A-Za-z_]\w*$", s[j + 1]):
            if j + 2 >= len(s) or s[j + 2] in ("=", "{}", ",", "["):
                names.append(s[j + 1])
    return names


def has_internal_linkage_specifier(stmt):
    s = strip_prefixes(stmt)
    head = []
    for t in s:
        if t in ("(", "=", "{"):
            break
        head.append(t)
    if "static" in head:
        return True
    if "inline" in head or "extern" in head:
        return False
    return False


def is_const_variable(stmt, kind):
    if kind != "variable":
        return False
    s = strip_prefixes(stmt)
    head = []
    for t in s:
        if t in ("=", "{", "(", "["):
            break
        head.append(t)
    if "inline" in head or "extern" in head:
        return False
    return "constexpr" in head or "const" in head[:2]


class FileNames:
    """What one file brings into the unity source it is part of."""

    def __init__(self, path):
        self.path = path
        self.local = {}            # (namespace, name) -> kind
        self.using_namespaces = []  # file-scope using-directives outside functions
        self.macros = []            # #defines left defined at the end of the file
        self.namespaces = {""}      # the named namespaces the file opens
        self.calls = set()          # (namespace, name) of unqualified calls: name(...)
        self.own = set()            # names the file declares itself, locals included


def parse_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    toks, pp = tokenize(text)
    names = FileNames(path)

    defined = []
    for line in pp:
        m = re.match(r"\s*#\s*(define|undef)\s+([A-Za-z_]\w*)", line)
        if not m:
            continue
        if m.group(1) == "define":
            defined.append(m.group(2))
        elif m.group(2) in defined:
            defined = [d for d in defined if d != m.group(2)]
    names.macros = [d for d in dict.fromkeys(defined) if not re.match(r"^[A-Z0-9_]*_H_?$", d)]

    # Scope stack entries: ('ns', name, anonymous) | ('linkage',) | ('class', local) | ('block',)
    stack = [("ns", "", False)]
    stmt = []
    i = 0

    def in_namespace_scope():
        return stack[-1][0] in ("ns", "linkage", "nsgroup")

    def ns_path():
        return "::".join(e[1] for e in stack if e[0] == "ns" and e[1])

    def in_anonymous():
        return any(e[0] == "ns" and e[2] for e in stack)

    def record(name, kind, st):
        if kind == "using-namespace":
            if name not in HARMLESS_USING_NAMESPACES and not any(e[0] in ("block", "class") for e in stack):
                names.using_namespaces.append((ns_path(), name))
            return
        # Aliases and using-declarations at namespace scope reach the files after this one.
        if (in_anonymous() or has_internal_linkage_specifier(st) or is_const_variable(st, kind)
                or kind.startswith(("alias of ", "using-declaration of "))):
            names.local.setdefault((ns_path(), name), kind)

    def skip_balanced(j):
        depth = 0
        while j < len(toks):
            if toks[j] == "{":
                depth += 1
            elif toks[j] == "}":
                depth -= 1
                if depth == 0:
                    return j + 1
            j += 1
        return j

    for k, t in enumerate(toks[:-1]):
        if not re.match(r"[A-Za-z_]\w*$", t) or t in KEYWORDS_NOT_NAMES:
            continue
        before = toks[k - 1] if k else ""
        after = toks[k + 1]
        if before in (".", "->", "::"):
            continue
        # `Type name(...)`, `auto name = ...`, `Type& name{...}`: a name of its own.
        if after in ("(", "=", "{", ";", ",", ")") and (
                (re.match(r"[A-Za-z_]\w*$", before) and before not in CALL_CONTEXT_WORDS)
                or before in (">", "&", "*", "&&")):
            names.own.add(t)
        elif after == "(":
            names.calls.add(t)

    while i < len(toks):
        t = toks[i]
        if not in_namespace_scope():
            # Inside a class: only nested braces matter, members are not file-level names.
            if t == "{":
                stack.append(("block",))
            elif t == "}":
                stack.pop()
                stmt = []
            i += 1
            continue
        if t == "namespace" and not stmt:
            j = i + 1
            parts = []
            while j < len(toks) and (re.match(r"[A-Za-z_]\w*$", toks[j]) or toks[j] == "::"):
                if toks[j] not in ("::", "inline"):
                    parts.append(toks[j])
                j += 1
            if j < len(toks) and toks[j] == "{":
                if parts:
                    for p in parts:
                        stack.append(("ns", p, False))
                    # A nested `namespace a::b {` closes with one brace: remember how many.
                    stack.append(("nsgroup", len(parts)))
                    names.namespaces.add(ns_path())
                else:
                    stack.append(("ns", "", True))
                    stack.append(("nsgroup", 1))
                i = j + 1
                continue
        if t == "extern" and i + 2 < len(toks) and toks[i + 1] == "STR" and toks[i + 2] == "{" and not stmt:
            stack.append(("linkage",))
            stack.append(("nsgroup", 1))
            i += 3
            continue
        if t == ";":
            if stmt:
                d = declared_name(stmt)
                if d:
                    record(d[0], d[1], stmt)
                    if d[1] == "variable":
                        for more in further_declarators(stmt):
                            record(more, "variable", stmt)
            stmt = []
            i += 1
            continue
        if t == "}":
            # The end of a namespace (or linkage block).
            if stack[-1][0] == "nsgroup":
                n = stack.pop()[1]
                for _ in range(n):
                    stack.pop()
            stmt = []
            i += 1
            continue
        if t == "{":
            s = strip_prefixes(stmt)
            head = []
            for x in s:
                if x in ("(", "="):
                    break
                head.append(x)
            key = next((x for x in head if x in ("class", "struct", "union", "enum")), None)
            if key and "(" not in s[:len(head)] and "=" not in s[:len(head)]:
                ids = [x for x in head[head.index(key) + 1:]
                       if re.match(r"[A-Za-z_]\w*$", x) and x not in KEYWORDS_NOT_NAMES]
                # `struct Name : Base {`: the name comes before the colon.
                if ":" in head[head.index(key) + 1:]:
                    colon = head.index(":", head.index(key) + 1)
                    ids = [x for x in head[head.index(key) + 1:colon]
                           if re.match(r"[A-Za-z_]\w*$", x) and x not in KEYWORDS_NOT_NAMES]
                name = ids[-1] if ids else None
                if name and "::" not in head:
                    record(name, "type", stmt)
                if key == "enum" and not ("class" in head or "struct" in head):
                    # Unscoped enumerators are names of the enclosing scope.
                    j = i + 1
                    expect = True
                    depth = 0
                    while j < len(toks) and not (toks[j] == "}" and depth == 0):
                        if toks[j] in ("(", "{"):
                            depth += 1
                        elif toks[j] in (")", "}"):
                            depth -= 1
                        elif depth == 0 and toks[j] == ",":
                            expect = True
                        elif depth == 0 and expect and re.match(r"[A-Za-z_]\w*$", toks[j]):
                            record(toks[j], "variable", stmt)
                            expect = False
                        else:
                            expect = False
                        j += 1
                    i = j + 1
                    stmt = ["enum_done"]
                    continue
                stack.append(("class",))
                i += 1
                stmt = []
                continue
            eq = "=" in s
            paren = "(" in s
            if eq or not paren:
                # A brace initializer (or a lambda's body in one): part of the statement.
                i = skip_balanced(i)
                stmt.append("{}")
                continue
            # A function body.
            d = declared_name(stmt)
            if d:
                record(d[0], d[1], stmt)
            i = skip_balanced(i)
            stmt = []
            continue
        stmt.append(t)
        i += 1
    return names


def unity_sources(build_dir):
    """(unity source, [its files in order]) of every unity source of the build folder."""
    db_path = os.path.join(build_dir, "compile_commands.json")
    with open(db_path, encoding="utf-8") as f:
        commands = json.load(f)
    sources = []
    for entry in commands:
        src = entry["file"]
        if not os.path.isabs(src):
            src = os.path.join(entry.get("directory", build_dir), src)
        if not UNITY_SOURCE.search(src):
            continue
        with open(src, encoding="utf-8") as f:
            members = INCLUDE.findall(f.read())
        members = [m if os.path.isabs(m) else os.path.join(os.path.dirname(src), m) for m in members]
        sources.append((src, members))
    return sources


def groups_from_build(build_dir, per_batch=False):
    """The groups to check: every unity source alone when per_batch, else all the batched files
    of one target together (CMakeFiles/<target>.dir/Unity/*), in the order the target lists them."""
    sources = unity_sources(build_dir)
    if per_batch:
        return sources
    targets = {}
    for src, members in sources:
        target_dir = os.path.dirname(os.path.dirname(src))
        name = os.path.relpath(target_dir, build_dir)
        targets.setdefault(name, []).append((src, members))

    def batch_number(item):
        m = re.search(r"_(\d+)_cxx\.cxx$", os.path.basename(item[0]))
        return int(m.group(1)) if m else 0

    groups = []
    for name, items in targets.items():
        files = []
        for _, members in sorted(items, key=batch_number):
            files.extend(members)
        groups.append((name, files))
    return groups


def rel(path):
    return os.path.relpath(path)


def clashes(files):
    """Printable lines, one for each clash among the given files (in unity order)."""
    parsed = [parse_file(f) for f in files]
    out = []
    owners = defaultdict(list)
    for p in parsed:
        for key, kind in p.local.items():
            owners[key].append((p.path, kind))
    for (ns, name), where in sorted(owners.items()):
        # The same alias declared twice (two files' `namespace rec = api::cash;`) is no clash.
        if len(where) > 1 and not (where[0][1].startswith(("alias of ", "using-declaration of "))
                                   and all(kind == where[0][1] for _, kind in where)):
            qual = f"{ns}::{name}" if ns else name
            out.append(f"  file-local name `{qual}` is defined by " +
                       ", ".join(f"{rel(path)} ({kind})" for path, kind in where))
    # A helper of one file that another calls unqualified without declaring it: in one batch
    # the call would see the helper beside (or instead of) the function it means.
    for p in parsed:
        for (ns, name), kind in sorted(p.local.items()):
            if kind not in ("function",) and not kind.startswith("using-declaration of "):
                continue
            for q in parsed:
                if q is p or name not in q.calls or name in q.own:
                    continue
                if any(k[1] == name for k in q.local):
                    continue  # reported above when in the same namespace
                if not any(n == ns or n.startswith(ns + "::") or not ns for n in q.namespaces):
                    continue
                if kind.startswith("using-declaration of "):
                    # A file inside the namespace the declaration names calls that same function.
                    origin = kind[len("using-declaration of "):].rpartition("::")[0]
                    if {origin, f"{ns}::{origin}" if ns else origin} & q.namespaces:
                        continue
                out.append(f"  {rel(p.path)} defines `{name}` ({kind}), which {rel(q.path)} calls "
                           "without declaring it")
    for p in parsed[:-1]:
        for ns, target in p.using_namespaces:
            out.append(f"  {rel(p.path)} has `using namespace {target};` at namespace scope"
                       f"{' (' + ns + ')' if ns else ''}: it reaches the files after it")
        for macro in p.macros:
            out.append(f"  {rel(p.path)} leaves macro {macro} defined for the files after it")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", nargs="?", help="a configured build folder with unity sources")
    parser.add_argument("--per-batch", action="store_true",
                        help="check each unity batch alone, not all the batched files of a target")
    parser.add_argument("--files", nargs="+", help="check these files as one group instead")
    args = parser.parse_args()
    if args.files:
        groups = [("given files", args.files)]
    elif args.build_dir:
        groups = groups_from_build(args.build_dir, args.per_batch)
        if not groups:
            print(f"no unity sources in {args.build_dir}/compile_commands.json: is the unity build on?")
            return 2
    else:
        parser.error("give a build folder or --files")
    bad = 0
    for name, members in groups:
        found = clashes(members)
        if found:
            bad += 1
            print(f"{name}:")
            print("\n".join(found))
    what = "unity batches" if args.per_batch else "targets' batched files"
    if bad:
        print(f"{bad} of {len(groups)} {what} have clashing file-local names; rename them (a short "
              "prefix of the file), or keep the file alone (SKIP_UNITY_BUILD_INCLUSION)")
        return 1
    print(f"{len(groups)} {what} checked ({sum(len(m) for _, m in groups)} files): "
          "no file-local name clashes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
