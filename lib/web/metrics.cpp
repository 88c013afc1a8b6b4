/*
 * Counts a route's answers and their durations, and writes such numbers as exposition text.
 * RouteMeter::add is the writing side and touches only atomics; statuses and latency copy them out
 * while adding goes on. Exposition appends lines to one growing string: family writes a family's
 * header lines, so call it before that family's samples, and histogram turns a HistogramSnapshot
 * into a series of sample calls.
 */
#include "web/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace web {

// Slots are claimed from the front and never released, so a status keeps its slot for the meter's
// lifetime and the claimed slots form an unbroken run. statuses relies on both.
void RouteMeter::add(int status, std::chrono::steady_clock::duration took) {
    bool counted = false;
    for (Slot& slot : slots_) {
        int seen = slot.status.load(std::memory_order_acquire);
        if (seen == 0) {
            // Claims the free slot, or learns which status another thread claimed it for.
            slot.status.compare_exchange_strong(seen, status, std::memory_order_acq_rel);
            // A successful exchange leaves seen at 0, so it is set by hand. A failed one loads the
            // winner's status: if that is the same status, both threads count in this slot,
            // otherwise the search moves on.
            if (seen == 0) {
                seen = status;
            }
        }
        if (seen == status) {
            slot.count.fetch_add(1, std::memory_order_relaxed);
            counted = true;
            break;
        }
    }
    if (!counted) {
        overflow_.fetch_add(1, std::memory_order_relaxed);
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const double seconds = static_cast<double>(nanos) / 1e9;
    std::size_t bucket = 0;
    // Bounds are inclusive: 3 ms passes 0.001 and 0.0025 and stops at index 2, as does exactly
    // 0.005. Anything above 10 seconds ends at index 12, the +Inf bucket.
    while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) {
        ++bucket;
    }
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration adds 0, since the cast to unsigned would turn it into a huge amount. It
    // still counts in the first bucket.
    nanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)), std::memory_order_relaxed);
}

std::vector<std::pair<int, std::uint64_t>> RouteMeter::statuses() const {
    std::vector<std::pair<int, std::uint64_t>> out;
    for (const Slot& slot : slots_) {
        const int status = slot.status.load(std::memory_order_acquire);
        // The first free slot ends the run of claimed ones. A slot claimed a moment ago may still
        // show a count of 0.
        if (status == 0) {
            break;
        }
        out.emplace_back(status, slot.count.load(std::memory_order_relaxed));
    }
    if (const std::uint64_t rest = overflow_.load(std::memory_order_relaxed); rest != 0) {
        out.emplace_back(0, rest);
    }
    return out;
}

HistogramSnapshot RouteMeter::latency() const {
    HistogramSnapshot h;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        h.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
        // The total is summed from the bucket values just read instead of being kept as a counter,
        // so it agrees with the +Inf line of histogram even while other threads add. The sum of
        // seconds is read separately and may run slightly apart.
        h.count += h.buckets[i];
    }
    h.sum = static_cast<double>(nanos_.load(std::memory_order_relaxed)) / 1e9;
    return h;
}

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string escape_help(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            // Double quotes stay as they are, unlike in label values, because HELP text is not
            // enclosed in quotes.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string format_sample_value(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    std::array<char, 64> buffer{};
    // Whole numbers up to 2^53 are exact as doubles and print without a fraction or exponent.
    if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
        auto [end, ec] =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), static_cast<std::int64_t>(value));
        return std::string(buffer.data(), end);
    }
    // Without a precision, to_chars gives the shortest text that reads back as the same double, so
    // the bound 0.0025 prints as "0.0025", whatever the locale.
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), end);
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += escape_help(help);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void Exposition::sample(std::string_view name, const Labels& labels, double value) {
    text_ += name;
    // Without labels the braces are left out; with one, a line reads like hits{code="200"} 3.
    if (!labels.empty()) {
        text_ += '{';
        bool first = true;
        for (const auto& [key, label] : labels) {
            if (!first) {
                text_ += ',';
            }
            first = false;
            text_ += key;
            text_ += "=\"";
            text_ += escape_label_value(label);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += format_sample_value(value);
    text_ += '\n';
}

void Exposition::histogram(std::string_view name, const Labels& labels, const HistogramSnapshot& h) {
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    Labels with_bound = labels;
    with_bound.emplace_back("le", "");
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        // The format wants running totals: bucket counts 2, 1, 0 are written as 2, 3, 3.
        cumulative += h.buckets[i];
        const std::string bound = i < kLatencyBounds.size() ? format_sample_value(kLatencyBounds[i]) : "+Inf";
        // Labels hold views, so the text must live in a named string until sample has copied it; a
        // temporary would be gone by then.
        with_bound.back().second = bound;
        sample(bucket, with_bound, static_cast<double>(cumulative));
    }
    sample(std::string(name) + "_sum", labels, h.sum);
    sample(std::string(name) + "_count", labels, static_cast<double>(h.count));
}

}  // namespace web
