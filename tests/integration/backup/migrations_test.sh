#!/usr/bin/env bash
# Every released schema (each commit of db/schema.sql's history, read from the repository) with rows in it,
# brought up by scripts/migrate: the schema then dumps as a database made from db/schema.sql does, and every
# row is still there. Also: the versions agree, a second run changes nothing, a newer database is refused.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"

# The clone may belong to another user than the one the tests run as.
git() { command git -c safe.directory="$SRC" -C "$SRC" "$@"; }
[ "$(git rev-parse --is-shallow-repository)" = false ] ||
	fail "the clone is shallow: the schema's history is needed (git fetch --unshallow)"
mapfile -t commits < <(git log --format=%h -- db/schema.sql)
[ "${#commits[@]}" -ge 7 ] || fail "db/schema.sql's history holds ${#commits[@]} commits, expected at least 7"

latest="$(find "$SRC/db/migrations" -name '[0-9][0-9][0-9][0-9]_*.sql' -printf '%f\n' | sort | tail -n 1)"
latest=$((10#${latest%%_*}))
grep -q "kSchemaVersion = $latest;" "$SRC/src/models/db.h" ||
	fail "models::kSchemaVersion is not the last migration's number $latest"

fresh="mig_fresh_$$"
empty_database "$fresh"
on_test_server "$fresh" -f "$SRC/db/schema.sql"
[ "$(on_test_server "$fresh" -At -c 'SELECT max(version) FROM schema_version')" = "$latest" ] ||
	fail "a database made from db/schema.sql does not record version $latest"
schema "$fresh" >"$scratch/fresh.schema"
on_test_server "$fresh" -At -c 'SELECT version, name FROM schema_version ORDER BY 1' >"$scratch/fresh.versions"

# A rows dump without its schema_version table.
without_versions() {
	awk '/^== /{skip = ($2 == "schema_version")} !skip' "$1"
}

migrate() {
	on_test_database "$1" bash "$SRC/scripts/migrate"
}

for commit in "${commits[@]}"; do
	db="mig_${commit}_$$"
	empty_database "$db"
	git show "$commit:db/schema.sql" >"$scratch/$commit.sql"
	on_test_server "$db" -f "$scratch/$commit.sql"
	on_test_server "$db" -f "$here/data.sql"
	rows on_test_server "$db" >"$scratch/$commit.before"

	(cd "$scratch" && migrate "$db") >"$scratch/$commit.log" 2>&1 ||
		fail "scripts/migrate failed on the schema of $commit: $(cat "$scratch/$commit.log")"

	schema "$db" >"$scratch/$commit.schema"
	diff -u "$scratch/fresh.schema" "$scratch/$commit.schema" >&2 ||
		fail "the schema of $commit, migrated, differs from db/schema.sql's (above)"
	on_test_server "$db" -At -c 'SELECT version, name FROM schema_version ORDER BY 1' >"$scratch/$commit.versions"
	diff -u "$scratch/fresh.versions" "$scratch/$commit.versions" >&2 ||
		fail "the schema of $commit, migrated, records other versions (above)"

	# The rows of every table the old schema had, in its columns; the sums kept by triggers, whether they
	# were kept before or filled by the migration, equal the sums rebuilt from the answers.
	: >"$scratch/$commit.after"
	while IFS= read -r header; do
		table="${header#== }"
		table="${table%% *}"
		columns="${header#*(}"
		columns="${columns%)}"
		echo "$header"
		on_test_server "$db" -c "COPY (SELECT $columns FROM public.\"$table\") TO STDOUT" | LC_ALL=C sort
	done < <(grep '^== ' "$scratch/$commit.before") >"$scratch/$commit.after"
	# schema_version gains the rows of the migrations run, compared with the fresh database's above.
	diff -u <(without_versions "$scratch/$commit.before") <(without_versions "$scratch/$commit.after") >&2 ||
		fail "rows of the schema of $commit changed in the migration (above)"
	[ "$(on_test_server "$db" -At -c 'SELECT count(*) FROM results_street')" -gt 0 ] ||
		fail "the schema of $commit, migrated, has no results sums"
	stale="$(on_test_server "$db" -At <<'SQL'
BEGIN;
CREATE TEMP TABLE kept AS SELECT * FROM results_street;
SELECT count(*) FROM (SELECT results_street_rebuild()) r;
SELECT count(*) FROM ((SELECT * FROM kept EXCEPT ALL SELECT * FROM results_street)
                      UNION ALL (SELECT * FROM results_street EXCEPT ALL SELECT * FROM kept)) d;
ROLLBACK;
SQL
)"
	[ "${stale##*$'\n'}" = 0 ] || fail "the results sums of the schema of $commit, migrated, are not the answers' ($stale rows differ)"
done

# Again on a migrated database: nothing to do, nothing changes.
db="mig_${commits[-1]}_$$"
rows on_test_server "$db" >"$scratch/again.before"
(cd "$scratch" && migrate "$db") >"$scratch/again.log" 2>&1 || fail "a second scripts/migrate failed: $(cat "$scratch/again.log")"
schema "$db" | diff -u "$scratch/fresh.schema" - >&2 || fail "a second scripts/migrate changed the schema"
rows on_test_server "$db" | diff -u "$scratch/again.before" - >&2 || fail "a second scripts/migrate changed rows"

# A database of a later release: refused, untouched.
on_test_server "$db" -c "INSERT INTO schema_version (version, name) VALUES ($((latest + 1)), 'later')"
if (cd "$scratch" && migrate "$db") >"$scratch/newer.log" 2>&1; then
	fail "scripts/migrate ran on a database newer than the checkout"
fi
grep -q "schema version $((latest + 1)), newer than this checkout's $latest" "$scratch/newer.log" ||
	fail "the refusal of a newer database does not say why: $(cat "$scratch/newer.log")"
echo "ok: ${#commits[@]} released schemas migrated"
