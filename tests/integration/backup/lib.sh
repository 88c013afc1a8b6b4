# Shared by the backup and migration tests: the test cluster of scripts/test, scratch space, and the two
# comparisons (rows table by table, the normalised schema dump). Sourced, never run.
set -euo pipefail

SRC="$1"
source "$SRC/scripts/lib/common.sh"
: "${DOORSTEP_TEST_PGHOST:?run by scripts/test, which sets DOORSTEP_TEST_*}"
PG_BIN="$DOORSTEP_TEST_PGBIN"
export PG_BIN

scratch="$(mktemp -d "${DOORSTEP_TEST_TMPDIR:-/tmp}/backup-test.XXXXXX")"
chmod 755 "$scratch"
databases=()
clusters=()
cleanup() {
	local d
	for d in "${databases[@]}"; do
		on_test_server postgres -c "DROP DATABASE IF EXISTS \"$d\" WITH (FORCE)" || true
	done
	for d in "${clusters[@]}"; do
		pg_stop "$d"
	done
	rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# on_test_server DB [psql args]
on_test_server() {
	local db="$1"
	shift
	PGPASSWORD="$DOORSTEP_TEST_PGPASSWORD" PGOPTIONS="-c client_min_messages=warning" "$PG_BIN/psql" -X -q \
		-v ON_ERROR_STOP=1 -h "$DOORSTEP_TEST_PGHOST" -p "$DOORSTEP_TEST_PGPORT" -U "$DOORSTEP_TEST_PGUSER" \
		-d "$db" "$@"
}

# empty_database NAME: a new database with nothing in it, dropped when the test ends.
empty_database() {
	databases+=("$1")
	on_test_server postgres -c "CREATE DATABASE \"$1\" TEMPLATE template0"
}

# on_test_database DB COMMAND...: runs the command with the DB_* settings of a database on the test cluster.
on_test_database() {
	local db="$1"
	shift
	env DB_HOST="$DOORSTEP_TEST_PGHOST" DB_PORT="$DOORSTEP_TEST_PGPORT" DB_USER="$DOORSTEP_TEST_PGUSER" \
		DB_PASSWORD="$DOORSTEP_TEST_PGPASSWORD" DB_NAME="$db" DB_SSLMODE=disable "$@"
}

# rows PSQLFN DB: every table of schema public, its name and then its rows (columns in a fixed order, as
# COPY writes them), sorted, so two databases with the same rows print the same text.
rows() {
	local psqlfn="$1" db="$2" table columns
	for table in $("$psqlfn" "$db" -At -c "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"); do
		columns="$("$psqlfn" "$db" -At -c "SELECT string_agg(quote_ident(column_name), ', ' ORDER BY column_name)
			FROM information_schema.columns WHERE table_schema = 'public' AND table_name = '$table'")"
		echo "== $table ($columns)"
		"$psqlfn" "$db" -c "COPY (SELECT $columns FROM public.\"$table\") TO STDOUT" | LC_ALL=C sort
	done
}

# schema DB: pg_dump --schema-only, without comments and settings, the lines of each CREATE TABLE
# sorted (a column added later stands last) and the statements sorted.
schema() {
	local db="$1"
	PGPASSWORD="$DOORSTEP_TEST_PGPASSWORD" "$PG_BIN/pg_dump" --schema-only --no-owner --no-privileges \
		-h "$DOORSTEP_TEST_PGHOST" -p "$DOORSTEP_TEST_PGPORT" -U "$DOORSTEP_TEST_PGUSER" -d "$db" |
		python3 -c '
import re, sys
statements, current, table = [], [], None
for line in sys.stdin.read().splitlines():
    if not line.strip() or line.startswith("--") or line.startswith("\\") or line.startswith("SET ") or \
            line.startswith("SELECT pg_catalog.set_config"):
        continue
    if table is not None:
        if line == ");":
            statements.append(table + "\n" + "\n".join(sorted(l.rstrip(",") for l in current)) + "\n);")
            table, current = None, []
        else:
            current.append(line)
        continue
    if re.match(r"CREATE TABLE .*\($", line):
        table = line
        continue
    current.append(line)
    if line.endswith(";"):
        statements.append("\n".join(current))
        current = []
print("\n\n".join(sorted(statements)))
'
}
