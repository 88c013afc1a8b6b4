// Runs one single-row parameterised statement through pg::Pool from a number of concurrent callers for a
// fixed time and prints the statements per second.
//
//   DOORSTEP_BENCH_CONNINFO='host=... dbname=...' pool_bench CALLERS SECONDS ROWS
//
// Each caller asks for the first name of a user id drawn uniformly from 1..ROWS; the first second is a
// warm-up (connections open, statements get prepared) and is not counted.

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pg/pool.h"

namespace {

constexpr std::string_view kStatement = "SELECT first_name FROM users WHERE user_id = $1";

bool ParsePositive(const char* text, std::int64_t& out) {
    const std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

// A caller's counters on a cache line of its own, so counting does not make the callers contend.
struct alignas(64) Counter {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> failed{0};
};

std::int64_t Sum(const std::vector<Counter>& counters, std::atomic<std::int64_t> Counter::*field) {
    std::int64_t total = 0;
    for (const Counter& c : counters) {
        total += (c.*field).load(std::memory_order_relaxed);
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t callers = 0;
    std::int64_t seconds = 0;
    std::int64_t rows = 0;
    const char* conninfo = std::getenv("DOORSTEP_BENCH_CONNINFO");
    if (argc != 4 || conninfo == nullptr || !ParsePositive(argv[1], callers) ||
        !ParsePositive(argv[2], seconds) || !ParsePositive(argv[3], rows)) {
        std::fputs("usage: DOORSTEP_BENCH_CONNINFO=... pool_bench CALLERS SECONDS ROWS\n", stderr);
        return 2;
    }

    pg::Pool pool(conninfo, static_cast<int>(callers));
    if (auto pinged = pool.Ping(); !pinged) {
        fmt::print(stderr, "ping: {}\n", pinged.error());
        return 1;
    }

    std::vector<Counter> counters(static_cast<std::size_t>(callers));
    std::atomic<bool> stop{false};
    std::mutex first_error_mu;
    std::string first_error;
    std::vector<std::thread> threads;
    for (std::int64_t i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            Counter& counter = counters[static_cast<std::size_t>(i)];
            // xorshift64: cheap, and a different sequence per caller.
            std::uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i + 1);
            std::string name;
            while (!stop.load(std::memory_order_relaxed)) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                const auto id = static_cast<std::int64_t>(state % static_cast<std::uint64_t>(rows)) + 1;
                auto read = pool.QueryRow(kStatement, {id}).Scan(name);
                if (!read) {
                    counter.failed.fetch_add(1, std::memory_order_relaxed);
                    std::lock_guard lock(first_error_mu);
                    if (first_error.empty()) {
                        first_error = read.error().message;
                    }
                    continue;
                }
                counter.done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t done_before = Sum(counters, &Counter::done);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::int64_t done_after = Sum(counters, &Counter::done);
    const auto end = std::chrono::steady_clock::now();
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }

    const double elapsed = std::chrono::duration<double>(end - start).count();
    const std::int64_t done = done_after - done_before;
    const std::int64_t failed = Sum(counters, &Counter::failed);
    const pg::PoolStats stats = pool.Stats();
    fmt::print("pool: {} statements in {:.2f} s, tps = {:.1f}, {} callers, peak {} connections, {} failed\n",
               done, elapsed, static_cast<double>(done) / elapsed, callers, stats.peak_open, failed);
    if (failed > 0) {
        fmt::print(stderr, "first failure: {}\n", first_error);
        return 1;
    }
    return 0;
}
