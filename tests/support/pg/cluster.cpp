/*
 * Sets up a private PostgreSQL server in a scratch directory, or a standby copied from one, by
 * running the server's own command-line tools. Create runs initdb and CreateStandby runs
 * pg_basebackup; both then pick a port and call Start, which returns only when the server takes
 * TCP connections. running_ ties Start, Stop and the destructor together: it says whether there is
 * a server to shut down. Failures come back as text, with a null cluster from the two factories.
 */
#include "pg/cluster.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "pg/fresh_database.h"
#include "pg/ports.h"
#include "pg/process.h"

namespace testpg {
namespace {

// The server's user must own what it writes: as root, that is the postgres user.
bool GiveToServerUser(const std::string& path) {
    if (!RunningAsRoot()) {
        return true;
    }
    const passwd* pw = ::getpwnam("postgres");
    return pw != nullptr && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

}  // namespace

ClusterResult Cluster::Create() {
    // Each early return below destroys this object, which removes the directory; Stop does nothing
    // then as long as running_ is false.
    std::unique_ptr<Cluster> c(new Cluster());
    const char* bin = std::getenv("DOORSTEP_TEST_PGBIN");
    c->bin_ = bin && *bin ? bin : "/usr/lib/postgresql/15/bin";
    c->dir_ = MakeScratchDir("cluster");
    if (c->dir_.empty()) {
        return {nullptr, "could not make the cluster directory"};
    }
    ::chmod(c->dir_.c_str(), 0755);
    if (!GiveToServerUser(c->dir_)) {
        return {nullptr, "could not hand the cluster directory to the postgres user"};
    }
    std::random_device rd;
    // The space, quote and backslash make every login depend on correct quoting. If rd() gives
    // 0x1f, the password is pw '0000001f\x and ConnValue writes it as 'pw \'0000001f\\x'.
    c->password_ = fmt::format("pw '{:08x}\\x", rd());
    std::string pwfile = c->dir_ + "/pw";
    // The temporary stream closes at the end of this statement, so the password is on disk before
    // initdb reads it.
    std::ofstream(pwfile) << c->password_ << "\n";
    ::chmod(pwfile.c_str(), 0600);
    if (!GiveToServerUser(pwfile)) {
        return {nullptr, "could not hand the password file to the postgres user"};
    }
    auto init = RunAsServerUser({c->bin_ + "/initdb", "-D", c->dir_ + "/data", "-U", c->user_,
                                 "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C.UTF-8", "--auth-local=trust",
                                 "--auth-host=scram-sha-256", "--no-sync"});
    // initdb is done with the file by now; removing it before the status check covers a failed run
    // too.
    std::filesystem::remove(pwfile);
    if (init.status != 0) {
        return {nullptr, "initdb failed: " + init.output};
    }
    // Picked as late as possible, since another listener could take the port between this check
    // and the server's bind.
    c->port_ = FreeLocalPort();
    if (auto err = c->Start()) {
        return {nullptr, err};
    }
    return {std::move(c), std::nullopt};
}

Cluster::~Cluster() {
    // The server has to be down before its data directory is deleted under it.
    Stop();
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, which would end the program
    // from a destructor.
    std::filesystem::remove_all(dir_, ec);
}

ClusterResult Cluster::CreateStandby() const {
    std::unique_ptr<Cluster> s(new Cluster());
    s->bin_ = bin_;
    // The base backup copies the primary's roles, so its password is the one that works here.
    s->password_ = password_;
    s->dir_ = MakeScratchDir("standby");
    if (s->dir_.empty()) {
        return {nullptr, "could not make the standby directory"};
    }
    ::chmod(s->dir_.c_str(), 0755);
    if (!GiveToServerUser(s->dir_)) {
        return {nullptr, "could not hand the standby directory to the postgres user"};
    }
    // initdb's access rules let the superuser (a replication role) replicate over TCP from this host; -R
    // writes the primary's address, with the password, for the standby to stream from.
    auto backup = RunAsServerUser({bin_ + "/pg_basebackup", "-D", s->dir_ + "/data", "-d", conninfo(), "-R",
                                   "-X", "stream", "--no-sync", "-c", "fast"});
    if (backup.status != 0) {
        return {nullptr, "pg_basebackup failed: " + backup.output};
    }
    s->port_ = FreeLocalPort();
    if (auto err = s->Start()) {
        return {nullptr, err};
    }
    return {std::move(s), std::nullopt};
}

std::optional<std::string> Cluster::Start() {
    // Start does not choose the port: it reuses port_ and dir_, so after a Restart the connection
    // strings handed out earlier still fit.
    auto r = RunAsServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t",
                              "60", "-o",
                              // WAL enough for a standby to stream from; a standby needs at least its
                              // primary's senders, which the same options give it.
                              fmt::format("-c listen_addresses=127.0.0.1 -p {} -c unix_socket_directories={} "
                                          "-c fsync=off -c wal_level=replica -c max_wal_senders=4",
                                          port_, dir_),
                              "start"});
    if (r.status != 0) {
        return "pg_ctl start failed: " + r.output;
    }
    // Set before the TCP wait, so a server that pg_ctl started but that does not accept in time is
    // still stopped by the destructor.
    running_ = true;
    // pg_ctl -w waits for the server's own ready mark; the tests reach it over TCP.
    if (auto err = WaitUntilAccepting(port_, std::chrono::seconds(30))) {
        return "the database server: " + *err;
    }
    return std::nullopt;
}

std::optional<std::string> Cluster::Stop() {
    // Stopping a stopped cluster counts as success, so Restart also works after a Stop.
    if (!running_) {
        return std::nullopt;
    }
    auto r =
        RunAsServerUser({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "60", "stop"});
    // running_ stays true here, so a later Stop, or the destructor, tries again.
    if (r.status != 0) {
        return "pg_ctl stop failed: " + r.output;
    }
    running_ = false;
    return std::nullopt;
}

std::optional<std::string> Cluster::Restart() {
    if (auto err = Stop()) {
        return err;
    }
    return Start();
}

std::string Cluster::conninfo(const std::string& dbname) const {
    return fmt::format("{} {} {} {} {} sslmode='disable'", ConnValue("host", host_),
                       ConnValue("port", std::to_string(port_)), ConnValue("user", user_),
                       ConnValue("password", password_), ConnValue("dbname", dbname));
}

}  // namespace testpg
