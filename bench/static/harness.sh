# shellcheck shell=bash
# Shared by the load benchmarks: a Release build of the server, a throwaway PostgreSQL cluster on loopback
# and server processes in a scratch working directory. Sourced, never run.

# shellcheck source=SCRIPTDIR/../../scripts/lib/common.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib/common.sh"

bench_build="$DOORSTEP_ROOT/build-bench"
bench_out="$DOORSTEP_ROOT/bench/out"
bench_tmp=""
bench_pids=()

# bench_configure TARGET...: builds the targets in the Release build directory.
bench_configure() {
	cmake -S "$DOORSTEP_ROOT" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$bench_build" --target "$@" >/dev/null
}

# bench_go_build DIR OUTPUT: builds a Go program of one package without modules or network.
bench_go_build() {
	mkdir -p "$bench_out/go"
	(cd "$1" && GOCACHE="$bench_out/go/cache" GOPATH="$bench_out/go/path" GOENV=off GO111MODULE=off \
		CGO_ENABLED=0 GOFLAGS='' go build -o "$2" .)
}

# Ends the processes the script started, the latest first (a load before the servers it loads), then the
# cluster.
bench_cleanup() {
	local i pid
	for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do
		pid=${bench_pids[i]}
		if kill -0 "$pid" 2>/dev/null; then
			kill "$pid" 2>/dev/null || true
			wait "$pid" 2>/dev/null || true
		fi
	done
	if [ -n "$bench_tmp" ]; then
		if [ -f "$bench_tmp/standby/postmaster.pid" ]; then
			pg_stop "$bench_tmp/standby"
		fi
		if [ -f "$bench_tmp/data/postmaster.pid" ]; then
			pg_stop "$bench_tmp/data"
		fi
		rm -rf "$bench_tmp"
	fi
}

# The options the benchmark's clusters run with; a standby needs them to be at least the primary's.
bench_pg_options=(-c max_connections=200 -c shared_buffers=256MB -c fsync=off -c synchronous_commit=off
	-c full_page_writes=off)

# bench_cluster: starts a cluster in /tmp with the schema loaded and sets bench_pg_port, bench_pg_user,
# bench_pg_password, bench_pg_db and bench_conninfo (for the scripts that source this file). It is stopped and
# removed when the script exits.
bench_cluster() {
	bench_tmp="$(mktemp -d /tmp/doorstep-bench.XXXXXX)"
	chmod 755 "$bench_tmp"
	trap bench_cleanup EXIT
	trap 'exit 130' INT
	trap 'exit 143' TERM
	local data="$bench_tmp/data" sock="$bench_tmp/sock" attempt
	pg_init "$data" "$sock" "$(random_hex 16)"
	for attempt in 1 2 3; do
		bench_pg_port="$(free_port)"
		if pg_start "$data" "$sock" "$bench_pg_port" "$sock/server.log" "${bench_pg_options[*]}"; then
			break
		fi
		[ "$attempt" -lt 3 ] || die "the benchmark database server did not start"
	done
	bench_pg_user=doorstep_bench
	bench_pg_password="$(random_hex 16)"
	bench_pg_db=doorstep_bench
	pg_psql "$sock" "$bench_pg_port" postgres <<SQL
CREATE ROLE $bench_pg_user LOGIN PASSWORD $(sql_literal "$bench_pg_password");
CREATE DATABASE $bench_pg_db OWNER $bench_pg_user;
SQL
	bench_sql -f "$DOORSTEP_ROOT/db/schema.sql"
	# shellcheck disable=SC2034
	bench_conninfo="host=127.0.0.1 port=$bench_pg_port user=$bench_pg_user password=$bench_pg_password dbname=$bench_pg_db sslmode=disable"
}

# bench_standby: a streaming standby of bench_cluster's cluster (a replication role, its pg_hba line, a base
# backup with -R) on a free port, in the same scratch directory; sets bench_standby_port and waits until it
# streams. Stopped and removed with the primary.
bench_standby() {
	local sock="$bench_tmp/sock" standby="$bench_tmp/standby" password attempt _
	password="$(random_hex 16)"
	pg_psql "$sock" "$bench_pg_port" postgres -c \
		"CREATE ROLE doorstep_replica REPLICATION LOGIN PASSWORD $(sql_literal "$password")"
	printf 'host replication doorstep_replica 127.0.0.1/32 scram-sha-256\n' >>"$bench_tmp/data/pg_hba.conf"
	pg_psql "$sock" "$bench_pg_port" postgres -c "SELECT pg_reload_conf()" >/dev/null
	pg_owned_dir "$standby"
	printf '127.0.0.1:%s:*:doorstep_replica:%s\n' "$bench_pg_port" "$password" >"$bench_tmp/pgpass"
	chmod 600 "$bench_tmp/pgpass"
	if [ "$(id -u)" -eq 0 ]; then
		chown postgres:postgres "$bench_tmp/pgpass"
	fi
	as_pg env PGPASSFILE="$bench_tmp/pgpass" "$PG_BIN/pg_basebackup" -h 127.0.0.1 -p "$bench_pg_port" \
		-U doorstep_replica -D "$standby" -R -X stream -c fast >/dev/null ||
		die "the standby's base backup failed"
	# The standby's primary_conninfo (written by -R) names this file: it stays until the cluster is removed.
	for attempt in 1 2 3; do
		bench_standby_port="$(free_port)"
		if pg_start "$standby" "$sock" "$bench_standby_port" "$sock/standby.log" "${bench_pg_options[*]}"; then
			break
		fi
		[ "$attempt" -lt 3 ] || die "the standby did not start"
	done
	for _ in $(seq 200); do
		if [ "$(pg_psql "$sock" "$bench_pg_port" postgres -At -c \
			"SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming'")" = 1 ]; then
			return 0
		fi
		sleep 0.1
	done
	die "the standby does not stream"
}

# bench_pin CPUS PID: moves a running process and its children (PostgreSQL's postmaster and the processes it
# has started; later ones inherit its cores) onto the given cores.
bench_pin() {
	local pid
	for pid in "$2" $(ps -o pid= --ppid "$2"); do
		taskset -a -p -c "$1" "$pid" >/dev/null
	done
}

# bench_postmaster DATA: the pid of the cluster's postmaster.
bench_postmaster() {
	head -n 1 "$1/postmaster.pid"
}

# bench_sql [psql args]: a session as the benchmark's role over TCP.
bench_sql() {
	PGPASSWORD="$bench_pg_password" "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$bench_pg_port" \
		-U "$bench_pg_user" -d "$bench_pg_db" "$@"
}

# bench_wait_port PORT: waits up to 20 s for a listener on 127.0.0.1:PORT.
bench_wait_port() {
	local _
	for _ in $(seq 200); do
		if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
			return 0
		fi
		sleep 0.1
	done
	return 1
}

# bench_server NAME [KEY=VALUE...]: starts the server in bench/out/NAME (static/ and templates/ of the
# repository, .env for the cluster plus the given settings) and sets server_pid and server_port.
bench_server() {
	local name="$1"
	shift
	mkdir -p "$bench_out/$name"
	: >"$bench_out/$name/server.out"
	: >"$bench_out/$name/server.err"
	bench_server_at "$name" "$(free_port)" "$@"
}

# Servers that must accept each other's sessions (several behind one proxy) share this key; empty: each server
# gets its own.
bench_jwt_secret=""
# Cores the next servers run on (a taskset list such as 6-7); empty: wherever the script runs.
bench_server_cpus=""

# bench_server_at NAME PORT [KEY=VALUE...]: bench_server on a given port, so that a server can be started
# again where a proxy expects it.
bench_server_at() {
	local dir="$bench_out/$1"
	server_port="$2"
	shift 2
	mkdir -p "$dir"
	ln -sfn "$DOORSTEP_ROOT/static" "$dir/static"
	{
		printf 'DB_HOST=127.0.0.1\nDB_PORT=%s\nDB_USER=%s\nDB_PASSWORD=%s\nDB_NAME=%s\nDB_SSLMODE=disable\n' \
			"$bench_pg_port" "$bench_pg_user" "$bench_pg_password" "$bench_pg_db"
		printf 'JWT_SECRET=%s\nTEMPLATES_URL=%s\nHTTP_PORT=%s\n' "${bench_jwt_secret:-$(random_hex 32)}" \
			"${bench_templates:-$DOORSTEP_ROOT/templates}" "$server_port"
		printf '%s\n' "$@"
	} >"$dir/.env"
	local pin=()
	if [ -n "$bench_server_cpus" ]; then
		pin=(taskset -c "$bench_server_cpus")
	fi
	(cd "$dir" && exec "${pin[@]}" "$bench_build/doorstep" >>"$dir/server.out" 2>>"$dir/server.err") &
	server_pid=$!
	bench_pids+=("$server_pid")
	bench_wait_port "$server_port" || {
		tail -n 30 "$dir/server.err" >&2
		die "the server did not start"
	}
}

# bench_stop PID: ends a process this script started.
bench_stop() {
	kill "$1" 2>/dev/null || true
	wait "$1" 2>/dev/null || true
}

# bench_status_kib PID FIELD: a memory figure (VmHWM, VmRSS) of a process in KiB.
bench_status_kib() {
	awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# bench_wrk_rps OUTPUT: the requests/s figure of a wrk report.
bench_wrk_rps() {
	awk '/^Requests\/sec:/ { print $2 }' <<<"$1"
}

# The run as the reports name it: the time, the cores and the load average when the benchmark started.
bench_machine() {
	printf '%s, %s cores, load average %s' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" \
		"$(cut -d' ' -f1-3 /proc/loadavg)"
}
