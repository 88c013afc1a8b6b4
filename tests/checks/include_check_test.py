#!/usr/bin/env python3
"""The include check passes a lib/ whose modules include what they link and names each line that does not."""
import sys

from tree import run

checker = sys.argv[1]


tree = {
    "lib/base/CMakeLists.txt": "add_library(doorstep_base STATIC ascii.cpp)\n",
    "lib/base/ascii.cpp": '#include "base/ascii.h"\n#include <string>\n',
    "lib/log/CMakeLists.txt": "add_library(doorstep_logging STATIC logger.cpp)\n"
    "target_link_libraries(doorstep_logging PUBLIC doorstep_base)\n",
    "lib/log/logger.cpp": '#include "log/logger.h"\n#include "base/ascii.h"\n',
    "lib/web/CMakeLists.txt": "add_library(doorstep_web STATIC mux.cpp)\n"
    "target_link_libraries(doorstep_web\n  PUBLIC doorstep_base\n  PRIVATE doorstep_logging)\n",
    "lib/web/mux.cpp": '#include "web/mux.h"\n#include "log/logger.h"\n',
    "lib/pg/CMakeLists.txt": "add_library(doorstep_pg STATIC rows.cpp)\n",
    "lib/pg/rows.cpp": '#include "pg/rows.h"\n',
}
failures = []
status, lines = run(checker, tree)
if status != 0 or lines:
    failures.append(f"a clean tree was refused: {status} {lines}")

bad = dict(tree)
bad["lib/web/mux.cpp"] += '#include "pg/rows.h"\n  #  include "models/db.h"\n'
bad["lib/pg/rows.cpp"] += '#include "web/mux.h"\n'
status, lines = run(checker, bad)
want = [
    "lib/pg/rows.cpp:2: #include \"web/mux.h\": lib/pg does not link lib/web",
    "lib/web/mux.cpp:3: #include \"pg/rows.h\": lib/web does not link lib/pg",
    "lib/web/mux.cpp:4: #  include \"models/db.h\": 'models' is no module of lib/",
]
if status != 1 or lines != want:
    failures.append(f"the wrong includes were not named as expected: {status}\n" + "\n".join(lines))

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
