#!/usr/bin/env python3
"""Checks the libhushtone module of device/Android.bp against the CMake build.

Usage: check_android_bp.py ANDROID_BP SOURCE_ROOT SOURCES_BY_ARCH
                           [--ldflag FLAG]... [--cflag FLAG]...

--ldflag names a link option of the CMake library that the module must pass
too (in ldflags), --cflag a compile option of its sources (in cflags or
cppflags). SOURCES_BY_ARCH is the file the CMake build writes (one "arch path" line per
source of the library, for every Soong architecture). The module's sources
are worked out for each architecture as Soong does: the common and the
architecture's own `srcs` are expanded as globs relative to SOURCE_ROOT (the
folder the Android.bp is placed in), then the common and the architecture's
`exclude_srcs` are taken out of all of them. Each set must equal the CMake
build's. The module's other properties the device relies on are checked
too. Only the module named libhushtone is looked at; other modules in the
file are parsed and ignored.

Exit status 0 when everything matches, 1 with a list of differences.
"""
import glob
import os
import re
import sys

MODULE = "libhushtone"


class ParseError(Exception):
    pass


class Parser:
    """The part of Blueprint's syntax build files use: modules, assignments,
    strings, integers, booleans, lists, maps, variables and `+`."""

    TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/'  # blanks and comments
                       r'|"(?:[^"\\]|\\.)*"|-?\d+|[A-Za-z_][A-Za-z0-9_]*'  # values, names
                       r'|\+=|[{}\[\](),:=+]', re.S)

    def __init__(self, text):
        self.tokens = []
        pos = 0
        while pos < len(text):
            m = self.TOKEN.match(text, pos)
            if not m:
                raise ParseError("unexpected character %r at offset %d" % (text[pos], pos))
            t = m.group(0)
            if not (t.isspace() or t.startswith("//") or t.startswith("/*")):
                self.tokens.append(t)
            pos = m.end()
        self.i = 0
        self.variables = {}

    def peek(self):
        return self.tokens[self.i] if self.i < len(self.tokens) else None

    def take(self, expected=None):
        t = self.peek()
        if t is None or (expected is not None and t != expected):
            raise ParseError("expected %r, found %r" % (expected, t))
        self.i += 1
        return t

    def file(self):
        modules = []
        while self.peek() is not None:
            name = self.take()
            if self.peek() in ("=", "+="):
                op = self.take()
                value = self.expression()
                self.variables[name] = (self.variables.get(name, type(value)()) + value
                                        if op == "+=" else value)
            elif self.peek() == "{":
                modules.append((name, self.map()))
            else:
                raise ParseError("expected a module or an assignment after %r" % name)
        return modules

    def map(self):
        self.take("{")
        result = {}
        while self.peek() != "}":
            key = self.take()
            self.take(":")
            result[key] = self.expression()
            if self.peek() == ",":
                self.take(",")
            elif self.peek() != "}":
                raise ParseError("expected ',' or '}' after property %r" % key)
        self.take("}")
        return result

    def expression(self):
        value = self.value()
        while self.peek() == "+":
            self.take("+")
            value = value + self.value()
        return value

    def value(self):
        t = self.peek()
        if t is None:
            raise ParseError("unexpected end of file")
        if t == "{":
            return self.map()
        if t == "[":
            self.take("[")
            items = []
            while self.peek() != "]":
                items.append(self.expression())
                if self.peek() == ",":
                    self.take(",")
                elif self.peek() != "]":
                    raise ParseError("expected ',' or ']' in a list")
            self.take("]")
            return items
        self.take()
        if t.startswith('"'):
            return bytes(t[1:-1], "utf-8").decode("unicode_escape")
        if t in ("true", "false"):
            return t == "true"
        if re.fullmatch(r"-?\d+", t):
            return int(t)
        if t in self.variables:
            return self.variables[t]
        raise ParseError("unknown variable %r" % t)


def expand(root, patterns):
    """Soong's globs (* within a path element, ** across elements); every
    file as often as the patterns name it."""
    files = []
    for pattern in patterns:
        if any(c in pattern for c in "*?["):
            for path in sorted(glob.glob(os.path.join(root, pattern), recursive=True)):
                if os.path.isfile(path):
                    files.append(os.path.relpath(path, root))
        else:
            files.append(os.path.normpath(pattern))
    return files


def module_sources(module, arch, root):
    """The files Soong compiles for `arch`, and those it would compile twice."""
    arch_props = module.get("arch", {}).get(arch, {})
    srcs = expand(root, module.get("srcs", []) + arch_props.get("srcs", []))
    excludes = set(expand(root, module.get("exclude_srcs", []) +
                          arch_props.get("exclude_srcs", [])))
    kept = [path for path in srcs if path not in excludes]
    twice = {path for path in kept if kept.count(path) > 1}
    return set(kept), twice


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    bp_path, root, by_arch_path = argv[1:4]
    cmake_ldflags, cmake_cflags = [], []
    options = argv[4:]
    while options:
        if len(options) < 2 or options[0] not in ("--ldflag", "--cflag"):
            print("unexpected arguments: %s" % " ".join(options), file=sys.stderr)
            return 2
        (cmake_ldflags if options[0] == "--ldflag" else cmake_cflags).append(options[1])
        options = options[2:]
    try:
        with open(bp_path) as f:
            modules = Parser(f.read()).file()
    except (OSError, ParseError) as e:
        print("%s: %s" % (bp_path, e))
        return 1

    expected = {}
    with open(by_arch_path) as f:
        for line in f:
            if line.strip():
                arch, path = line.split()
                expected.setdefault(arch, set()).add(path)

    found = [props for kind, props in modules if props.get("name") == MODULE]
    if len(found) != 1:
        print("%s: %d modules named %s, expected one" % (bp_path, len(found), MODULE))
        return 1
    kinds = [kind for kind, props in modules if props.get("name") == MODULE]
    module = found[0]

    problems = []
    if kinds[0] != "cc_library_shared":
        problems.append("module type is %s, not cc_library_shared" % kinds[0])
    unknown_arches = set(module.get("arch", {})) - set(expected)
    if unknown_arches:
        problems.append("arch blocks for architectures the CMake build does not know: %s"
                        % ", ".join(sorted(unknown_arches)))
    for arch in sorted(expected):
        got, twice = module_sources(module, arch, root)
        for path in sorted(twice):
            problems.append("%s: names %s more than once" % (arch, path))
        for path in sorted(got - expected[arch]):
            problems.append("%s: builds %s, which the CMake library does not" % (arch, path))
        for path in sorted(expected[arch] - got):
            problems.append("%s: does not build %s, which the CMake library does" % (arch, path))

    def want(prop, value):
        if module.get(prop) != value:
            problems.append("%s is %r, expected %r" % (prop, module.get(prop), value))

    def want_flags(prop, flags):
        have = module.get(prop, [])
        for flag in flags:
            if flag not in have:
                problems.append("%s lacks %s" % (prop, flag))

    want("vendor", True)
    want("relative_install_path", "soundfx")
    want("shared_libs", ["liblog", "libkivraaudioutils"])
    want("cpp_std", "c++17")
    want_flags("cflags", ["-Wall", "-Wextra", "-Werror", "-fvisibility=hidden"])
    want_flags("cppflags", ["-fno-exceptions", "-fno-rtti", "-fvisibility-inlines-hidden"])
    want_flags("ldflags", ["-Wl,-Bsymbolic-functions", "-Wl,-z,nodelete"] + cmake_ldflags)
    compile_flags = module.get("cflags", []) + module.get("cppflags", [])
    for flag in cmake_cflags:
        if flag not in compile_flags:
            problems.append("neither cflags nor cppflags has %s, which the CMake library "
                            "compiles with" % flag)
    for forbidden in ["-fexceptions", "-frtti", "-fvisibility=default"]:
        for prop in ["cflags", "cppflags"]:
            if forbidden in module.get(prop, []):
                problems.append("%s turns on %s" % (prop, forbidden))

    if problems:
        print("%s, module %s:" % (bp_path, MODULE))
        for p in problems:
            print("  " + p)
        return 1
    print("%s: module %s matches the CMake library for %s"
          % (bp_path, MODULE, ", ".join(sorted(expected))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
