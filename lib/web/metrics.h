#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Upper bounds of the latency buckets, in seconds; the last bucket, +Inf, is implied.
inline constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1.0,  2.5,   10.0};

// A histogram's counts at one moment: per bucket (not cumulative), then the total and the sum.
struct HistogramSnapshot {
    std::array<std::uint64_t, kLatencyBounds.size() + 1> buckets{};
    std::uint64_t count = 0;
    double sum = 0;
};

// What one route answered: a count per status code and a latency histogram. Lock-free: several I/O threads
// add at once with relaxed atomics, a scrape reads without stopping them (a scrape may see a count whose
// latency is not in yet).
class RouteMeter {
  public:
    // Status codes seen past the slots count under status 0.
    static constexpr std::size_t kStatusSlots = 16;

    void add(int status, std::chrono::steady_clock::duration took);
    // (status, count) in the order first seen; 0 for the codes past the slots.
    std::vector<std::pair<int, std::uint64_t>> statuses() const;
    HistogramSnapshot latency() const;

  private:
    struct Slot {
        std::atomic<int> status{0};
        std::atomic<std::uint64_t> count{0};
    };
    std::array<Slot, kStatusSlots> slots_;
    std::atomic<std::uint64_t> overflow_{0};
    std::array<std::atomic<std::uint64_t>, kLatencyBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> nanos_{0};
};

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Writes the text exposition format, version 0.0.4: each family's HELP and TYPE lines, then its samples.
class Exposition {
  public:
    static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // type: counter, gauge or histogram.
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, const Labels& labels, double value);
    // name_bucket with le (cumulative, +Inf last), name_sum and name_count, each with the labels.
    void histogram(std::string_view name, const Labels& labels, const HistogramSnapshot& h);

    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// HELP text with backslash and line feed escaped.
std::string escape_help(std::string_view text);
// A sample value: whole numbers without exponent or fraction, +Inf, -Inf, NaN.
std::string format_sample_value(double value);

}  // namespace web
