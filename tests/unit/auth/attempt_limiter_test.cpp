/*
 * Checks auth::AttemptLimiter by handing it the moment of each attempt, so windows open and end
 * without any sleeping. The tests spend a key's attempts and then read the answer to a further
 * admit, or size(), which tells how many keys are held. Each test builds its own limiter, so no
 * counts carry over.
 */
#include "auth/attempt_limiter.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Limiter = auth::AttemptLimiter;

// The clock's epoch serves as a fixed origin; only the distance between moments matters to the
// tests.
const Limiter::Clock::time_point kStart{};

// How many of n attempts of the key at the moment are let through.
int Allowed(Limiter& limiter, const std::string& key, int n, Limiter::Clock::time_point at) {
    int allowed = 0;
    for (int i = 0; i < n; ++i) {
        allowed += limiter.admit(key, at).allowed ? 1 : 0;
    }
    return allowed;
}

TEST(AttemptLimiter, RefusesPastTheAttemptsUntilTheWindowEnds) {
    Limiter limiter({.attempts = 3, .window = 60s});
    EXPECT_EQ(Allowed(limiter, "a", 3, kStart + 0s), 3);
    struct Case {
        std::chrono::milliseconds after;
        bool allowed;
        std::chrono::seconds retry_after;
    };
    // The window opened with the first attempt; the wait is rounded up to whole seconds.
    const Case cases[] = {
        {0ms, false, 60s},
        {1500ms, false, 59s},
        {59999ms, false, 1s},
        {60000ms, true, 0s},
    };
    // The cases share one limiter and run in time order. At 1500ms there are 58.5s left, reported
    // as 59s; at 59999ms the last millisecond is reported as 1s. The attempt at 60000ms is let
    // through again, so it has to stay last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        const auto answer = limiter.admit("a", kStart + c.after);
        EXPECT_EQ(answer.allowed, c.allowed);
        EXPECT_EQ(answer.retry_after, c.retry_after);
    }
    EXPECT_EQ(Allowed(limiter, "b", 3, kStart + 1s), 3) << "each key has attempts of its own";
}

TEST(AttemptLimiter, ForgiveGivesOneBackAndClearAll) {
    Limiter limiter({.attempts = 2, .window = 60s});
    EXPECT_EQ(Allowed(limiter, "a", 2, kStart), 2);
    limiter.forgive("a");
    EXPECT_EQ(Allowed(limiter, "a", 2, kStart), 1);
    limiter.clear("a");
    EXPECT_EQ(Allowed(limiter, "a", 3, kStart), 2);
    limiter.forgive("a");
    // Three attempts were made after the clear, yet two calls empty the count: the refused third
    // one was never counted.
    limiter.forgive("a");
    EXPECT_EQ(limiter.size(), 0u) << "a key with nothing counted is not held";
}

TEST(AttemptLimiter, ZeroAttemptsOrWindowIsOff) {
    // Either value at zero is enough to switch the limiter off; it then admits everything and
    // stores no key.
    for (const Limiter::Limits& limits :
         {Limiter::Limits{.attempts = 0, .window = 60s}, Limiter::Limits{.attempts = 5, .window = 0s}}) {
        Limiter limiter(limits);
        EXPECT_FALSE(limiter.enabled());
        EXPECT_EQ(Allowed(limiter, "a", 100, kStart), 100);
        EXPECT_EQ(limiter.size(), 0u);
    }
}

// A spray of new keys is held to the capacity by forgetting the windows that opened first.
TEST(AttemptLimiter, HoldsAtMostItsCapacityForgettingTheOldestFirst) {
    Limiter limiter({.attempts = 1, .window = 3600s, .capacity = 100});
    for (int i = 0; i < 1000; ++i) {
        limiter.admit("key" + std::to_string(i), kStart + std::chrono::milliseconds(i));
        ASSERT_LE(limiter.size(), 100u);
    }
    // All 1000 windows of an hour are still open at 2s, so only the capacity can have removed a
    // key. The 100 kept are key900 to key999. key899 is tried last because admitting it adds a
    // key, which would push out another.
    const auto later = kStart + 2s;
    EXPECT_FALSE(limiter.admit("key999", later).allowed) << "the newest are kept";
    EXPECT_FALSE(limiter.admit("key900", later).allowed);
    EXPECT_TRUE(limiter.admit("key899", later).allowed) << "the oldest were forgotten";
}

TEST(AttemptLimiter, EndedWindowsAreDropped) {
    Limiter limiter({.attempts = 1, .window = 10s});
    for (int i = 0; i < 50; ++i) {
        limiter.admit("key" + std::to_string(i), kStart);
    }
    EXPECT_EQ(limiter.size(), 50u);
    // A window of 10s is over at exactly 10s, and an attempt by an unrelated key is enough to drop
    // all 50 ended ones.
    limiter.admit("late", kStart + 10s);
    EXPECT_EQ(limiter.size(), 1u);
}

// Attempts that arrive together are counted one by one: no more get through than the limit allows.
TEST(AttemptLimiter, SimultaneousAttemptsGetNoMoreThanTheLimit) {
    Limiter limiter({.attempts = 10, .window = 60s});
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        // The 32 threads make 1600 attempts at one and the same moment, so no window can end
        // midway and the sum must be exactly 10.
        threads.emplace_back([&] { allowed += Allowed(limiter, "shared", 50, kStart); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(allowed.load(), 10);
}

}  // namespace
