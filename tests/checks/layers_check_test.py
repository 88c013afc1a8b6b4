#!/usr/bin/env python3
"""The layers check passes a src/ whose layers include what they may and keep SQL in models, and names each line
that does not."""
import sys

from tree import run

checker = sys.argv[1]


tree = {
    "lib/web/mux.h": "",
    "lib/pg/pool.h": "",
    "src/models/people.cpp": '#include "models/people.h"\n#include "pg/pool.h"\n'
    'constexpr const char* kFind = "SELECT user_id FROM users WHERE email = $1";\n',
    "src/handlers/roster.cpp": '#include "handlers/handlers.h"\n#include "models/people.h"\n#include "web/mux.h"\n'
    '#include "utils/render.h"\nvoid f() { Error(w, "Update failed", 500); Log("Select a volunteer"); }\n',
    "src/utils/render.cpp": '#include "utils/render.h"\n#include "web/mux.h"\n',
    "src/app/routes.cpp": '#include "handlers/handlers.h"\n#include "models/db.h"\n',
}
failures = []
status, lines = run(checker, tree)
if status != 0 or lines:
    failures.append(f"a clean tree was refused: {status} {lines}")

bad = dict(tree)
bad["src/models/people.cpp"] += '#include "web/mux.h"\n#include "handlers/handlers.h"\n'
bad["src/utils/render.cpp"] += '#include "models/db.h"\n'
bad["src/handlers/roster.cpp"] += (
    '#include "app/routes.h"\n'
    'auto q = R"(SELECT count(*)\n  FROM "users")";\n'
    'auto u = "UPDATE users SET phone = $1";\n'
)
status, lines = run(checker, bad)
want = [
    "src/handlers/roster.cpp:6: #include \"app/routes.h\": src/handlers may not include app/",
    "src/handlers/roster.cpp:7: SQL in a handler (move it to src/models): 'SELECT count(*)\\n  FROM \"users\"'",
    "src/handlers/roster.cpp:9: SQL in a handler (move it to src/models): 'UPDATE users SET phone = $1'",
    "src/models/people.cpp:4: #include \"web/mux.h\": src/models may not include web/",
    "src/models/people.cpp:5: #include \"handlers/handlers.h\": src/models may not include handlers/",
    "src/utils/render.cpp:3: #include \"models/db.h\": src/utils may not include models/",
]
if status != 1 or lines != want:
    failures.append(f"the wrong lines were not named as expected: {status}\n" + "\n".join(lines))

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
