#!/usr/bin/python3
"""Every unittest class of the Python tests runs under ctest: the classes with test methods in
tests/**/*.py and bench/**/*.py (found with Python's own parser, inherited tests included) are
held against the list kv52_add_python_tests wrote while configuring (python_tests.txt). A
script with test classes that no CMakeLists.txt names, or a class the registration missed, is
reported by name.

Usage: python_tests_check.py SOURCE_DIR BUILD_DIR/python_tests.txt
"""
import ast
import os
import sys


def test_classes(path):
    """The names of the top-level classes of a script that are unittest test cases with at
    least one test method of their own or inherited from a class of the same script."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}

    def base_names(c):
        for b in c.bases:
            if isinstance(b, ast.Name):
                yield b.id
            elif isinstance(b, ast.Attribute):
                yield b.attr

    def is_case(name, seen=()):
        if name in ("TestCase", "IsolatedAsyncioTestCase"):
            return True
        c = classes.get(name)
        return c is not None and name not in seen and any(
            is_case(b, seen + (name,)) for b in base_names(c))

    def has_tests(name, seen=()):
        c = classes.get(name)
        if c is None or name in seen:
            return False
        own = any(isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)) and
                  f.name.startswith("test") for f in c.body)
        return own or any(has_tests(b, seen + (name,)) for b in base_names(c))

    return {n for n in classes if is_case(n) and has_tests(n)}


def main():
    source, listing = sys.argv[1], sys.argv[2]
    registered = {}  # script -> {class: state}
    with open(listing, encoding="utf-8") as f:
        for line in f:
            script, cls, state = line.rstrip("\n").split("\t")
            registered.setdefault(os.path.realpath(script), {})[cls] = state
    problems = []
    found = 0
    for top in ("tests", "bench"):
        for folder, _, files in os.walk(os.path.join(source, top)):
            for name in sorted(files):
                if not name.endswith(".py"):
                    continue
                path = os.path.realpath(os.path.join(folder, name))
                shown = os.path.relpath(path, source)
                classes = test_classes(path)
                if not classes:
                    continue
                found += len(classes)
                known = registered.get(path)
                if known is None:
                    problems.append(f"{shown}: no kv52_add_python_tests names it; its classes "
                                    f"{', '.join(sorted(classes))} never run")
                    continue
                if "*" in known:  # its condition is false in this build
                    continue
                for cls in sorted(classes - set(known)):
                    problems.append(f"{shown}: class {cls} is not registered (a class "
                                    f"statement kv52_add_python_tests cannot read?)")
                for cls in sorted(set(known) - classes):
                    problems.append(f"{shown}: {cls} is registered but is no unittest class "
                                    f"with tests")
    for p in problems:
        print("python tests: " + p)
    print(f"python tests: {found} test classes, {len(problems)} problems")
    return 1 if problems or found == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
