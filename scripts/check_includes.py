#!/usr/bin/env python3
"""A module of lib/ includes only itself and the modules its CMakeLists.txt links (doorstep_NAME targets).

Headers are named "MODULE/file.h"; a first segment that is no module of lib/ (src/'s app, handlers, models,
utils, or anything else) is refused in lib/ too. Prints each offending line and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
lib = root / "lib"

# Target name -> module directory, from each module's add_library line.
modules = {}
for cmake in sorted(lib.glob("*/CMakeLists.txt")):
    text = cmake.read_text()
    for target in re.findall(r"add_library\(\s*(doorstep_\w+)", text):
        modules[target] = cmake.parent.name

include = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
failures = []
for cmake in sorted(lib.glob("*/CMakeLists.txt")):
    module = cmake.parent.name
    text = cmake.read_text()
    linked = {modules[t] for t in re.findall(r"\b(doorstep_\w+)\b", text) if t in modules}
    allowed = linked | {module}
    for source in sorted(cmake.parent.rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        for number, line in enumerate(source.read_text().splitlines(), 1):
            found = include.match(line)
            if not found or found.group(1) in allowed:
                continue
            name = found.group(1)
            why = (f"lib/{module} does not link lib/{name}" if name in modules.values() else
                   f"'{name}' is no module of lib/")
            failures.append(f"{source.relative_to(root)}:{number}: {line.strip()}: {why}")

for failure in failures:
    print(failure, file=sys.stderr)
sys.exit(1 if failures else 0)
