// The text exposition format as a scraper reads it, and the lock-free meter behind the answer counts.

#include "web/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whole numbers are written without a fraction or exponent, even 9007199254740992, which is 2 to
// the power 53, while 1.5e300 takes the exponent form. The infinities carry their sign and capital
// letter as the text format spells them.
TEST(Exposition, SampleValues) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {42, "42"},
        {-3, "-3"},
        {0.25, "0.25"},
        {0.001, "0.001"},
        {1.5e300, "1.5e+300"},
        {9007199254740992.0, "9007199254740992"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::format_sample_value(c.value), c.text);
    }
}

// Labels and help texts share the escapes for backslash and line feed, but the quote is escaped in
// labels alone, because label values stand between quotes. A tab passes through both unchanged.
TEST(Exposition, Escapes) {
    // In the raw strings a backslash and the letter after it are two characters, so "two\nlines"
    // holds a real line feed and its expected form does not.
    const struct {
        const char* raw;
        const char* label;
        const char* help;
    } cases[] = {
        {"plain /path", "plain /path", "plain /path"},
        {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
        {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
        {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
        {"tab\tstays", "tab\tstays", "tab\tstays"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(web::escape_label_value(c.raw), c.label);
        EXPECT_EQ(web::escape_help(c.raw), c.help);
    }
}

TEST(Exposition, FamiliesSamplesAndHistograms) {
    web::RouteMeter meter;
    // The times fall at 0.0005, 0.003 twice, 2 and 30 seconds. Buckets are cumulative, so the
    // count goes 1, then 3 from 0.005 on, then 4 from 2.5 on; 30 seconds lies past the last bound
    // of 10 and shows in +Inf alone. The sum is 0.0005 + 0.006 + 2 + 30 = 32.0065.
    for (std::chrono::microseconds took : {500us, 3000us, 3000us, 2000000us, 30000000us}) {
        meter.add(200, took);
    }
    web::Exposition out;
    // The output follows the order of the calls, so a family has to be announced directly before
    // its samples.
    out.family("up", "gauge", "Whether it \\ runs.\nYes.");
    out.sample("up", {}, 1);
    out.family("answers_total", "counter", "Answers.");
    out.sample("answers_total", {{"route", "/a\"b"}, {"status", "200"}}, 7);
    out.family("took_seconds", "histogram", "Time.");
    out.histogram("took_seconds", {{"route", "/x"}}, meter.latency());
    EXPECT_EQ(out.text(),
              "# HELP up Whether it \\\\ runs.\\nYes.\n"
              "# TYPE up gauge\n"
              "up 1\n"
              "# HELP answers_total Answers.\n"
              "# TYPE answers_total counter\n"
              "answers_total{route=\"/a\\\"b\",status=\"200\"} 7\n"
              "# HELP took_seconds Time.\n"
              "# TYPE took_seconds histogram\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.001\"} 1\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.0025\"} 1\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.005\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.01\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.025\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.05\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.1\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.25\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"0.5\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
              "took_seconds_bucket{route=\"/x\",le=\"2.5\"} 4\n"
              "took_seconds_bucket{route=\"/x\",le=\"10\"} 4\n"
              "took_seconds_bucket{route=\"/x\",le=\"+Inf\"} 5\n"
              "took_seconds_sum{route=\"/x\"} 32.0065\n"
              "took_seconds_count{route=\"/x\"} 5\n");
}

TEST(RouteMeter, StatusesPastTheSlotsCountTogether) {
    web::RouteMeter meter;
    const int extra = 3;
    // The loop offers kStatusSlots + 3 distinct statuses, starting with 200. The first ones fill
    // the slots, and the last three find none free.
    for (int i = 0; i < static_cast<int>(web::RouteMeter::kStatusSlots) + extra; ++i) {
        meter.add(200 + i, 1ms);
        // 200 is added again in each round, also after the slots are full, to show that a status
        // with a slot goes on being counted there.
        meter.add(200, 1ms);
    }
    const auto statuses = meter.statuses();
    ASSERT_EQ(statuses.size(), web::RouteMeter::kStatusSlots + 1);
    // 200 is counted once as 200 + i with i = 0 and once per round after that, which gives
    // kStatusSlots + 3 + 1.
    EXPECT_EQ(statuses.front(),
              std::make_pair(200, std::uint64_t{web::RouteMeter::kStatusSlots + extra + 1}));
    // The shared count comes last, under status 0, and holds the three adds that got no slot.
    EXPECT_EQ(statuses.back(), std::make_pair(0, std::uint64_t{extra}));
}

// Threads that add at once, with a reader scraping meanwhile, lose no count and claim no status twice.
TEST(RouteMeter, ConcurrentAddsAllCount) {
    web::RouteMeter meter;
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            (void)meter.statuses();
            (void)meter.latency();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the meter is
        // shared by reference.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Half of the adds go to 200 from all four threads, which thus compete for one
                // slot. The odd rounds go to 404 or 405 by thread, so two threads share each:
                // 10000, 5000 and 5000 of the 20000 adds.
                meter.add(i % 2 == 0 ? 200 : 404 + t % 2, 1ms);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // The flag is set after the writers are joined, so the reader overlaps the adds for as long as
    // they last. The totals below are read with no other thread left.
    done = true;
    reader.join();
    std::map<int, std::uint64_t> counts;
    for (const auto& [status, count] : meter.statuses()) {
        // emplace fails for a status that is already there, so a status that had claimed two slots
        // shows here instead of being merged.
        EXPECT_TRUE(counts.emplace(status, count).second) << status;
    }
    EXPECT_EQ(counts,
              (std::map<int, std::uint64_t>{
                  {200, kThreads * kEach / 2}, {404, kThreads * kEach / 4}, {405, kThreads * kEach / 4}}));
    // Latency is counted over all statuses together, so it must match the number of adds.
    EXPECT_EQ(meter.latency().count, std::uint64_t{kThreads * kEach});
}

}  // namespace
