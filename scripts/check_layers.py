#!/usr/bin/env python3
"""The layers of src/: what each may include, and where SQL may be written.

- src/handlers includes handlers/, models/, utils/ and lib/ modules;
- src/models includes models/ and lib/ modules but web (no request, no answer);
- src/utils includes utils/ and lib/ modules;
- src/app and src/tools may include any of them;
- no file under src/handlers holds SQL text: a string literal with a statement's keywords belongs to a
  function of src/models.

Prints each offending line and exits 1 when there is one. The tree's root is the first argument (default: the
repository this script lies in).
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
src = root / "src"
lib_modules = {p.name for p in (root / "lib").iterdir() if p.is_dir()} if (root / "lib").is_dir() else set()

# The src/ directories each layer may include, besides lib/'s modules.
allowed = {
    "handlers": {"handlers", "models", "utils"},
    "models": {"models"},
    "utils": {"utils"},
}
# lib/ modules a layer may not include.
refused_lib = {"models": {"web"}}

include = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')
# A statement's keywords as SQL writes them; handlers' own texts never spell them in capitals.
sql = re.compile(r"\b(SELECT|INSERT\s+INTO|UPDATE|DELETE\s+FROM|WITH|WHERE|JOIN|VALUES|COPY|ORDER\s+BY|GROUP\s+BY)\b")
literal = re.compile(r'R"([^(]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)

failures = []
for source in sorted(src.rglob("*")) if src.is_dir() else []:
    if source.suffix not in (".h", ".cpp"):
        continue
    layer = source.relative_to(src).parts[0]
    text = source.read_text()
    relative = source.relative_to(root)
    if layer in allowed:
        for number, line in enumerate(text.splitlines(), 1):
            found = include.match(line)
            if not found:
                continue
            name = found.group(1)
            if name in lib_modules and name not in refused_lib.get(layer, set()):
                continue
            if name in allowed[layer]:
                continue
            failures.append(f"{relative}:{number}: {line.strip()}: src/{layer} may not include {name}/")
    if layer == "handlers":
        for match in literal.finditer(text):
            body = match.group(2) if match.group(2) is not None else match.group(3)
            if sql.search(body):
                number = text.count("\n", 0, match.start()) + 1
                failures.append(f"{relative}:{number}: SQL in a handler (move it to src/models): {body[:60]!r}")

for failure in failures:
    print(failure, file=sys.stderr)
sys.exit(1 if failures else 0)
