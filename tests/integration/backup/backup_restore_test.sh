#!/usr/bin/env bash
# scripts/backup of a database with rows and uploaded files, then scripts/restore into a new, empty cluster:
# the same rows table by table, the same sequences and the same files. A non-empty database or uploads
# directory, or a damaged archive, is refused and left as it was; --force replaces what is there.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"

source_db="bk_source_$$"
empty_database "$source_db"
on_test_server "$source_db" -f "$SRC/db/schema.sql"
on_test_server "$source_db" -f "$here/data.sql"

# The source's working directory, configured through .env as the server is (quoted values included).
site="$scratch/site"
mkdir -p "$site/post images/nested"
cp "$SRC"/db/demo-uploads/* "$site/post images/"
printf 'binary\0data\377' >"$site/post images/nested/odd name 'quoted'.bin"
: >"$site/post images/empty.txt"
cat >"$site/.env" <<ENV
# the source site
DB_HOST=$DOORSTEP_TEST_PGHOST
DB_PORT="$DOORSTEP_TEST_PGPORT"
export DB_USER=$DOORSTEP_TEST_PGUSER
DB_PASSWORD='$DOORSTEP_TEST_PGPASSWORD'
DB_NAME=$source_db # a comment
DB_SSLMODE=disable
UPLOADS_DIR="post images"
ENV
(cd "$site" && env -u DB_HOST -u DB_PORT -u DB_USER -u DB_PASSWORD -u DB_NAME -u UPLOADS_DIR \
	bash "$SRC/scripts/backup" "$scratch/site.tar") || fail "scripts/backup failed"
# grep reads the whole listing: with -q it would stop at the match, and tar's broken pipe would fail the pipeline.
tar -tf "$scratch/site.tar" | grep -x 'MANIFEST' >/dev/null || fail "the archive has no MANIFEST"

# A new cluster of its own (where scripts/test stops it should this test be killed): the restore makes the
# database in it, as the role the settings name.
cluster="$scratch"
pg_init "$cluster/data" "$cluster/sock" "$(random_hex 8)"
port="$(free_port)"
clusters+=("$cluster/data")
pg_start "$cluster/data" "$cluster/sock" "$port" "$cluster/sock/server.log" || fail "the new cluster did not start"
pg_psql "$cluster/sock" "$port" postgres -c "CREATE ROLE keeper LOGIN CREATEDB PASSWORD 'keeper pw'"
on_new_cluster() {
	local db="$1"
	shift
	PGPASSWORD='keeper pw' "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U keeper -d "$db" "$@"
}
target="$scratch/target"
mkdir -p "$target"
restore() {
	(cd "$target" && env DB_HOST=127.0.0.1 DB_PORT="$port" DB_USER=keeper DB_PASSWORD='keeper pw' DB_NAME=restored \
		DB_SSLMODE=disable UPLOADS_DIR=files bash "$SRC/scripts/restore" "$@")
}
restore "$scratch/site.tar" >"$scratch/restore.log" 2>&1 || fail "scripts/restore failed: $(cat "$scratch/restore.log")"

rows on_test_server "$source_db" >"$scratch/source.rows"
grep -q '^== users' "$scratch/source.rows" || fail "no rows were compared"
expect_restored() {
	rows on_new_cluster restored | diff -u "$scratch/source.rows" - >&2 || fail "$1: the rows differ (above)"
	local sequences="SELECT sequencename, last_value FROM pg_sequences ORDER BY 1"
	diff -u <(on_test_server "$source_db" -At -c "$sequences") <(on_new_cluster restored -At -c "$sequences") >&2 ||
		fail "$1: the sequences differ (above)"
	diff -r "$site/post images" "$target/files" >&2 || fail "$1: the files differ (above)"
}
expect_restored "restore into an empty cluster"

# Refusals: each leaves the database and the files as they were.
cp "$scratch/site.tar" "$scratch/damaged.tar"
mkdir "$scratch/unpacked"
tar -C "$scratch/unpacked" -xf "$scratch/site.tar"
printf 'x' >>"$scratch/unpacked/db.dump"
tar -C "$scratch/unpacked" -cf "$scratch/damaged.tar" MANIFEST db.dump uploads
on_new_cluster restored -c "CREATE TABLE later_addition (id integer); UPDATE post SET content = 'edited' WHERE post_id = 1"
printf 'new' >"$target/files/extra.png"
rows on_new_cluster restored >"$scratch/changed.rows"
while IFS='|' read -r name args message; do
	# shellcheck disable=SC2086
	if restore $args >"$scratch/refused.log" 2>&1; then
		fail "$name: the restore went ahead"
	fi
	grep -q -- "$message" "$scratch/refused.log" || fail "$name: the refusal does not say \"$message\": $(cat "$scratch/refused.log")"
	rows on_new_cluster restored | diff -u "$scratch/changed.rows" - >&2 || fail "$name: the database changed"
	[ -f "$target/files/extra.png" ] || fail "$name: the files changed"
done <<CASES
non-empty database|$scratch/site.tar|database restored is not empty
damaged archive, even with --force|--force $scratch/damaged.tar|damaged
not an archive|--force $SRC/db/schema.sql|not a readable archive
CASES
on_new_cluster restored -c "DROP TABLE later_addition; DROP OWNED BY keeper"
[ "$(on_new_cluster restored -At -c "SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace")" = 0 ] ||
	fail "the database was not emptied for the uploads case"
restore "$scratch/site.tar" >"$scratch/refused.log" 2>&1 && fail "a non-empty uploads directory: the restore went ahead"
grep -q 'files is not empty' "$scratch/refused.log" || fail "the uploads refusal does not say why: $(cat "$scratch/refused.log")"

# --force: what was there goes, extra tables and files included.
on_new_cluster restored -c "CREATE TABLE later_addition (id integer)"
restore --force "$scratch/site.tar" >"$scratch/forced.log" 2>&1 || fail "restore --force failed: $(cat "$scratch/forced.log")"
expect_restored "restore --force"
echo "ok: backup and restore"
