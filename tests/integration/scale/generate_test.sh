#!/usr/bin/env bash
# bench/scale's generator at 10 000 doors (SCALE 0.001) on a fresh database of the test cluster: the counts
# it promises, the indexes made again afterwards by db/schema.sql, the tally and the results sums exact, and the
# same rows from a second run.
set -euo pipefail

SRC="$1"
: "${DOORSTEP_TEST_PGHOST:?run by scripts/test, which sets DOORSTEP_TEST_*}"
db="scale_generate_$$"

sql() {
	local database="$1"
	shift
	PGPASSWORD="$DOORSTEP_TEST_PGPASSWORD" PGOPTIONS="-c client_min_messages=warning" \
		"$DOORSTEP_TEST_PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$DOORSTEP_TEST_PGHOST" \
		-p "$DOORSTEP_TEST_PGPORT" -U "$DOORSTEP_TEST_PGUSER" -d "$database" "$@"
}
cleanup() {
	sql postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" || true
}
trap cleanup EXIT
fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# generate: a new database from the template with the campaign in it; prints a digest of its rows.
generate() {
	cleanup
	sql postgres -c "CREATE DATABASE $db TEMPLATE $DOORSTEP_TEST_PGTEMPLATE"
	sql "$db" -v scale=0.001 -f "$SRC/bench/scale/generate.sql" >/dev/null
	sql "$db" -f "$SRC/db/schema.sql"
	sql "$db" -At -c "SELECT md5(string_agg(t, '|' ORDER BY t)) FROM (
		SELECT format('%s %s %s %s', address_id, address, street_quadrant, visited_validated) AS t FROM address_database
		UNION ALL SELECT format('a %s %s %s %s %s', sched_id, user_id, address_id, appointment_date, appointment_time) FROM appointment
		UNION ALL SELECT format('r %s %s %s', poll_response_id, poll_id, question1_voted_before) FROM poll_response
		UNION ALL SELECT format('u %s %s %s', user_id, email, role_id) FROM users
		UNION ALL SELECT format('v %s %s', admin_id, volunteer_id) FROM admin_volunteers
		UNION ALL SELECT format('t %s %s', volunteer_id, team_lead_id) FROM team) rows"
}

first=$(generate)
counts=$(sql "$db" -At -c "SELECT concat_ws(' ', (SELECT count(*) FROM address_database),
	(SELECT count(*) FROM users WHERE role_id = 1), (SELECT count(*) FROM users WHERE role_id <> 1),
	(SELECT count(*) FROM appointment), (SELECT count(*) FROM poll_response), (SELECT count(*) FROM team))")
[ "$counts" = "10000 4 100 3000 2000 48" ] || fail "counts (doors, admins, volunteers, appointments, answers, team members): $counts"

missing=$(sql "$db" -At -c "SELECT string_agg(name, ' ') FROM unnest(ARRAY['address_database_street_idx',
	'address_database_quadrant_street_idx', 'address_database_key_idx', 'appointment_address_idx',
	'poll_response_poll_idx', 'admin_volunteers_volunteer_idx']) AS name WHERE to_regclass(name) IS NULL")
[ -z "$missing" ] || fail "indexes not made again after the load: $missing"

tally=$(sql "$db" -At -c "SELECT count(*) FROM (SELECT street_quadrant, count(*) AS n,
	count(*) FILTER (WHERE visited_validated) AS v FROM address_database GROUP BY 1) d
	FULL JOIN address_tally t USING (street_quadrant) WHERE t.addresses IS DISTINCT FROM d.n
	OR t.validated IS DISTINCT FROM d.v")
[ "$tally" = 0 ] || fail "the address tally is off in $tally quadrants"
sums=$(sql "$db" -At -c "SELECT (SELECT COALESCE(sum(responses), 0) FROM results_street) = (SELECT count(*)
	FROM poll_response r JOIN poll p USING (poll_id) JOIN admin_volunteers v ON v.volunteer_id = p.user_id)")
[ "$sums" = t ] || fail "the results sums do not add up to the answers"

[ "$(generate)" = "$first" ] || fail "a second run made other rows"
echo "ok: $counts"
