# Sourced by scripts/backup, scripts/restore and scripts/migrate after common.sh: the database and uploads
# settings as the server reads them (the environment, then .env in the working directory), with scripts/run's
# private cluster under var/pg as the default. Never run.

PRIVATE_PG="$DOORSTEP_ROOT/var/pg"
# The data directory of a private cluster that db_connect started, stopped again by db_release.
db_started=""
db_sock=""

# Reads the settings and exports libpq's PG* variables for them; starts the private cluster when the settings
# name it (or name no database at all) and it is not running. Sets UPLOADS to the uploads directory.
db_connect() {
	local assignments
	assignments="$(python3 "$DOORSTEP_ROOT/scripts/lib/settings.py" \
		DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME DB_SSLMODE UPLOADS_DIR)" || exit 1
	local cfg_DB_HOST cfg_DB_PORT cfg_DB_USER cfg_DB_PASSWORD cfg_DB_NAME cfg_DB_SSLMODE cfg_UPLOADS_DIR
	eval "$assignments"
	UPLOADS="${cfg_UPLOADS_DIR:-uploads}"

	local private_port=""
	if [ -f "$PRIVATE_PG/data/PG_VERSION" ] && [ -f "$PRIVATE_PG/port" ]; then
		private_port="$(cat "$PRIVATE_PG/port")"
		if [ -z "$cfg_DB_HOST$cfg_DB_PORT$cfg_DB_USER$cfg_DB_NAME" ]; then
			cfg_DB_HOST=127.0.0.1
			cfg_DB_PORT="$private_port"
			cfg_DB_USER=doorstep
			cfg_DB_PASSWORD="$(cat "$PRIVATE_PG/password")"
			cfg_DB_NAME=doorstep
			cfg_DB_SSLMODE=disable
			# scripts/run's server runs in the clone, so its uploads are there too.
			case "$UPLOADS" in
			/*) ;;
			*) UPLOADS="$DOORSTEP_ROOT/$UPLOADS" ;;
			esac
		fi
	fi
	if [ -z "$cfg_DB_HOST$cfg_DB_PORT$cfg_DB_USER$cfg_DB_NAME" ]; then
		die "no database settings: set DB_* in .env or the environment, or run scripts/run once to make the private cluster"
	fi
	if [ -n "$private_port" ] && [ "$cfg_DB_PORT" = "$private_port" ] &&
		{ [ "$cfg_DB_HOST" = 127.0.0.1 ] || [ "$cfg_DB_HOST" = localhost ]; } &&
		! as_pg "$PG_BIN/pg_ctl" -D "$PRIVATE_PG/data" status >/dev/null 2>&1; then
		db_sock="$(mktemp -d /tmp/doorstep-db.XXXXXX)"
		chmod 755 "$db_sock"
		pg_owned_dir "$db_sock"
		pg_owned_dir "$PRIVATE_PG/log"
		say "starting the database cluster in $PRIVATE_PG/data for this command"
		pg_start "$PRIVATE_PG/data" "$db_sock" "$private_port" "$PRIVATE_PG/log/server.log" ||
			die "the database server did not start on 127.0.0.1:$private_port (see $PRIVATE_PG/log/server.log)"
		db_started="$PRIVATE_PG/data"
	fi

	local key value
	for key in HOST PORT USER PASSWORD SSLMODE; do
		value="cfg_DB_$key"
		if [ -n "${!value}" ]; then
			export "PG$key=${!value}"
		else
			unset "PG$key"
		fi
	done
	# The server names the database DB_NAME; libpq's default (the user's name) when it is empty.
	DB_NAME_SET="${cfg_DB_NAME:-${cfg_DB_USER:-$(id -un)}}"
	export PGDATABASE="$DB_NAME_SET"
	unset PGSERVICE PGOPTIONS
}

# Stops the private cluster if db_connect started it.
db_release() {
	if [ -n "$db_started" ]; then
		pg_stop "$db_started"
		db_started=""
	fi
	if [ -n "$db_sock" ]; then
		rm -rf "$db_sock"
		db_sock=""
	fi
}

# db_psql [psql args]: a session in the configured database that stops at the first error.
db_psql() {
	PGOPTIONS="-c client_min_messages=warning" "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"
}

# db_value SQL: the one value a query returns.
db_value() {
	db_psql -At -c "$1"
}
