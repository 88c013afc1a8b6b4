# shellcheck shell=bash
# Shared by bench/scale's scripts: the one cluster they keep between runs, under SCALE_DIR (default
# /tmp/scale-$USER), with the settings the figures were taken with. Sourced, never run.

# shellcheck source=SCRIPTDIR/../static/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../static/harness.sh"

scale_dir=${SCALE_DIR:-/tmp/scale-${USER:-$(id -un)}}
# Cores the database, the server and the clients run on, apart from each other.
scale_pg_cpus=${PG_CPUS:-2-8}
scale_server_cpus=${SERVER_CPUS:-9-11}
scale_client_cpus=${CLIENT_CPUS:-12-14}
scale_pg_options=(-c max_connections=200 -c shared_buffers=4GB -c work_mem=16MB -c effective_cache_size=8GB
	-c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_wal_size=8GB
	-c autovacuum=off -c jit=off)

# scale_start: starts the kept cluster (made by bench/scale/generate) and sets the bench_pg_* settings.
scale_start() {
	[ -f "$scale_dir/settings" ] || die "no campaign in $scale_dir: run bench/scale/generate first"
	# shellcheck source=/dev/null
	source "$scale_dir/settings"
	if ! [ -f "$scale_dir/data/postmaster.pid" ]; then
		pg_start "$scale_dir/data" "$scale_dir/sock" "$bench_pg_port" "$scale_dir/sock/server.log" \
			"${scale_pg_options[*]}" || die "the campaign's database server did not start"
	fi
	bench_pin "$scale_pg_cpus" "$(bench_postmaster "$scale_dir/data")"
}

scale_stop() {
	if [ -f "$scale_dir/data/postmaster.pid" ]; then
		pg_stop "$scale_dir/data"
	fi
}
