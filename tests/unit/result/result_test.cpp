/*
 * Checks that a result gives back what it holds and that reading the other side ends the process
 * with a message naming the accessor. The wrong reads sit in a table of callables, which a loop of
 * death tests runs one by one, so the test process outlives them. The second test covers the
 * permitted reads, for value, error and void results.
 */
#include "base/result.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

using Text = base::Result<std::string, int>;
using Number = base::Result<int, int>;  // both sides one type: only the side held tells them apart
using Done = base::Result<void, std::string>;

// Each read of the side a result does not hold, in every form a caller can write it.
TEST(ResultDeathTest, ReadingTheSideItDoesNotHoldStopsTheProcess) {
    struct Case {
        const char* name;
        std::function<void()> read;
        // A regular expression matched against what the dying process writes to stderr, hence the
        // escaped parentheses.
        const char* message;
    };
    const Case cases[] = {
        {"error of a value",
         [] {
             Number r(1);
             (void)r.error();
         },
         "error\\(\\) called on a result"},
        {"const error of a value",
         [] {
             // The const object selects the const overload, which needs its own check.
             const Number r(1);
             (void)r.error();
         },
         "error\\(\\) called on a result"},
        {"error of a void success",
         [] {
             Done r;
             (void)r.error();
         },
         "error\\(\\) called on a result"},
        {"const error of a void success",
         [] {
             const Done r;
             (void)r.error();
         },
         "error\\(\\) called on a result"},
        {"value of an error",
         [] {
             Number r = base::Fail(7);
             (void)r.value();
         },
         "value\\(\\) called on a result"},
        {"const value of an error",
         [] {
             const Number r = base::Fail(7);
             (void)r.value();
         },
         "value\\(\\) called on a result"},
        {"moved value of an error",
         [] {
             Number r = base::Fail(7);
             (void)std::move(r).value();
         },
         "value\\(\\) called on a result"},
        {"dereference of an error",
         [] {
             // Dereferencing is expected to stop with the message of value(), not one of its own.
             Number r = base::Fail(7);
             (void)*r;
         },
         "value\\(\\) called on a result"},
    };
    for (const auto& c : cases) {
        // Fails if the read returns normally or dies with other text; being non-fatal, it lets the
        // remaining cases run.
        EXPECT_DEATH(c.read(), c.message) << c.name;
    }
}

// The checks stop only the wrong reads: each side reads back what was put in.
TEST(Result, ReadsTheSideItHolds) {
    Text text(std::string("abc"));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "abc");
    EXPECT_EQ(text->size(), 3u);
    // Comes last because the string may be moved out, after which text has no dependable content.
    EXPECT_EQ(std::move(text).value(), "abc");

    Text failed = base::Fail(7);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), 7);
    // Unlike value(), value_or() answers on an error instead of stopping the process.
    EXPECT_EQ(failed.value_or("fallback"), "fallback");

    Done refused = base::Fail(std::string("no"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no");
    EXPECT_TRUE(Done().ok());
}

}  // namespace
