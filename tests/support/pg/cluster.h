#pragma once

#include <memory>
#include <optional>
#include <string>

namespace testpg {

class Cluster;

struct ClusterResult {
    std::unique_ptr<Cluster> cluster;
    std::optional<std::string> err;
};

// A private throwaway PostgreSQL cluster (its own temp directory and free port) for tests that stop or
// restart the server without disturbing other tests. Password login for the superuser "postgres" over TCP.
class Cluster {
  public:
    // initdb and start; the server binaries come from DOORSTEP_TEST_PGBIN.
    static ClusterResult Create();
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // A hot standby of this cluster, streaming from it: a base backup (pg_basebackup -R) in a directory of
    // its own, started on its own port. The superuser's login and password are the same; it refuses writes.
    ClusterResult CreateStandby() const;

    std::optional<std::string> Start();
    std::optional<std::string> Stop();
    std::optional<std::string> Restart();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    std::string conninfo(const std::string& dbname = "postgres") const;

  private:
    Cluster() = default;
    std::string bin_, dir_, host_ = "127.0.0.1", user_ = "postgres", password_;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace testpg
