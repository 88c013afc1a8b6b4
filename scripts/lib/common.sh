# Shared by the scripts: repo root, package list, PostgreSQL helpers. Sourced, never run.

DOORSTEP_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export DOORSTEP_ROOT

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"

say() { printf '%s\n' "$*" >&2; }
die() {
	say "error: $*"
	exit 1
}

# The lines of scripts/packages: a package name and, optionally, a command that stands for it.
package_list() {
	sed -e 's/#.*//' "$DOORSTEP_ROOT/scripts/packages" | awk 'NF { print $1, $2 }'
}

# package_present NAME [COMMAND]
package_present() {
	if [ -n "${2:-}" ] && command -v "$2" >/dev/null 2>&1; then
		return 0
	fi
	[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
	python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

random_hex() {
	python3 -c 'import secrets, sys; print(secrets.token_hex(int(sys.argv[1])))' "$1"
}

# PostgreSQL refuses to run as root: as root, server commands run as the postgres user.
as_pg() {
	if [ "$(id -u)" -eq 0 ]; then
		runuser -u postgres -- "$@"
	else
		"$@"
	fi
}

# Makes a directory that the server's user owns (as root: chowned to postgres).
pg_owned_dir() {
	mkdir -p "$1"
	if [ "$(id -u)" -eq 0 ]; then
		chown postgres:postgres "$1"
	fi
	chmod 700 "$1"
}

# pg_init DATA SOCKDIR SUPERPASSWORD: a new cluster whose TCP logins need a scram password and whose
# socket logins (in SOCKDIR only) are trusted.
pg_init() {
	local data="$1" sock="$2" password="$3" pwfile
	pg_owned_dir "$data"
	pg_owned_dir "$sock"
	pwfile="$sock/.pw"
	printf '%s\n' "$password" >"$pwfile"
	if [ "$(id -u)" -eq 0 ]; then
		chown postgres:postgres "$pwfile"
	fi
	chmod 600 "$pwfile"
	as_pg "$PG_BIN/initdb" -D "$data" -U postgres --pwfile="$pwfile" -E UTF8 --locale=C.UTF-8 \
		--auth-local=trust --auth-host=scram-sha-256 >"$sock/initdb.log" 2>&1 ||
		{
			cat "$sock/initdb.log" >&2
			die "initdb failed"
		}
	rm -f "$pwfile"
}

# pg_start DATA SOCKDIR PORT LOG [extra server options]; fails (with the log's tail) when it does not start.
pg_start() {
	local data="$1" sock="$2" port="$3" logfile="$4"
	shift 4
	as_pg "$PG_BIN/pg_ctl" -D "$data" -l "$logfile" -w -t 60 \
		-o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$sock $*" start >/dev/null ||
		{
			tail -n 30 "$logfile" >&2 || true
			return 1
		}
}

pg_stop() {
	as_pg "$PG_BIN/pg_ctl" -D "$1" -m fast -w -t 60 stop >/dev/null 2>&1 || true
}

# pg_psql SOCKDIR PORT DBNAME [psql args]: a superuser session over the trusted socket.
pg_psql() {
	local sock="$1" port="$2" db="$3"
	shift 3
	as_pg "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" -U postgres -d "$db" "$@"
}

# SQL string literal of a value.
sql_literal() {
	printf "'%s'" "${1//\'/\'\'}"
}
