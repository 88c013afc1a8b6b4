/*
 * Checks the logger by looking at the bytes it really writes. Captured swaps a standard stream for
 * a temp file at descriptor level, SplitPrefix and Lines take the captured text apart, and
 * ZoneGuard changes the process time zone for a scope. The tests cover the time prefix, line ends,
 * escaping of control characters, whole lines under many threads, and the exit status of Fatal.
 * Streams and zone belong to the whole process, so both guards put back what they found.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Points a standard stream at a temp file for the scope and hands back what was written.
class Captured {
  public:
    explicit Captured(int stream) : stream_(stream) {
        char path[] = "/tmp/log_test_XXXXXX";
        // mkstemp replaces the X's in place, so path must be a writable array and is copied to
        // path_ only afterwards.
        fd_ = ::mkstemp(path);
        path_ = path;
        // Keeps a second descriptor for the real stream, since dup2 on the next line closes the
        // number it takes over.
        saved_ = ::dup(stream_);
        ::dup2(fd_, stream_);
    }
    ~Captured() {
        Restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    std::string Text() {
        // The real stream comes back before the file is read, so later output and test failures
        // are not captured. The file is opened anew and read from its start, whatever the offset
        // of fd_.
        Restore();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    // Runs from both Text and the destructor; saved_ set to -1 marks the stream as restored, which
    // makes the second call do nothing.
    void Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, stream_);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int stream_;
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

// "YYYY/MM/DD HH:MM:SS " followed by the rest, which is handed back.
bool SplitPrefix(const std::string& line, std::string* rest) {
    // A 'd' stands for any digit and every other character for itself, 20 in all. On a mismatch
    // rest is left as it was.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok =
            shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    *rest = line.substr(shape.size());
    return true;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    // getline drops the line end and adds no empty last element, so this cannot tell whether the
    // text ended in a newline.
    while (std::getline(in, l)) {
        out.push_back(l);
    }
    return out;
}

class ZoneGuard {
  public:
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) {
            // Copies the value, because the setenv below may invalidate the pointer that getenv
            // returned.
            old_ = old;
            had_ = true;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::string old_;
    // Tells a TZ that was unset from one set to an empty string, so the destructor knows whether
    // to set or unset it.
    bool had_ = false;
};

TEST(Logger, PrefixIsLocalTimeInTheProcessZone) {
    // 2021-03-04 05:06:07 UTC
    const std::time_t when = 1614834367;
    // POSIX zone strings count hours west of UTC, so EST5 is five hours behind and -10:30 is
    // ahead: 05:06 becomes 15:36. XYZ8 goes back past midnight into the previous day.
    struct Case {
        const char* tz;
        const char* want;
    } cases[] = {
        {"UTC0", "2021/03/04 05:06:07 "},
        {"EST5", "2021/03/04 00:06:07 "},
        {"<+1030>-10:30", "2021/03/04 15:36:07 "},
        {"XYZ8", "2021/03/03 21:06:07 "},
    };
    for (const auto& c : cases) {
        ZoneGuard zone(c.tz);
        EXPECT_EQ(logging::Prefix(when), c.want) << c.tz;
    }
}

TEST(Logger, PrintWritesPrefixTextAndOneLineEnd) {
    Captured err(STDERR_FILENO);
    logging::Print("Server started on localhost:8080");
    logging::Print("already ends\n");
    logging::Line("Scan error:", "no rows", 42);
    std::string text = err.Text();
    ASSERT_EQ(text.back(), '\n');
    auto lines = Lines(text);
    const std::vector<std::string> want = {"Server started on localhost:8080", "already ends",
                                           "Scan error: no rows 42"};
    ASSERT_EQ(lines.size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i) {
        std::string rest;
        ASSERT_TRUE(SplitPrefix(lines[i], &rest)) << lines[i];
        EXPECT_EQ(rest, want[i]);
    }
}

TEST(Logger, ControlCharactersCannotForgeLines) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain text, unicode \xc3\xa9", "plain text, unicode \xc3\xa9"},
        {"evil\n2021/01/01 00:00:00 admin logged in", "evil\\n2021/01/01 00:00:00 admin logged in"},
        {"a\rb", "a\\rb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
        {"nel\xc2\x85x", "nel\\u0085x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logging::Escape(c.in), c.want) << c.in;
    }
    Captured err(STDERR_FILENO);
    logging::Print("Login failed for email a@b\nFORGED");
    std::string text = err.Text();
    // The only newline left is the one Print adds; the one inside the message has become a
    // backslash and an n.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("a@b\\nFORGED\n"), std::string::npos) << text;
}

TEST(Logger, StdoutIsThePlainTextWithControlCharactersEscaped) {
    Captured out(STDOUT_FILENO);
    logging::Stdout("Database connection successful\n");
    logging::Stdout("no line end");
    logging::Stdout("120\n2021/01/01 forged0");
    // Stdout adds neither prefix nor line end, so the second and third texts run together. A
    // newline at the very end is kept, but one in the middle is escaped.
    EXPECT_EQ(out.Text(), "Database connection successful\nno line end120\\n2021/01/01 forged0");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    Captured err(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([t] {
            // Long lines exceed any stdio buffer, so a torn write would show.
            std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                logging::Line(t, body);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto lines = Lines(err.Text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& l : lines) {
        std::string rest;
        ASSERT_TRUE(SplitPrefix(l, &rest)) << l.substr(0, 80);
        // One digit for the thread, one space and 3000 letters make 3002. With eight threads the
        // number is always a single digit.
        ASSERT_EQ(rest.size(), 3002u) << l.substr(0, 80);
        int t = rest[0] - '0';
        ASSERT_EQ(rest.substr(1), " " + std::string(3000, static_cast<char>('a' + t))) << l.substr(0, 80);
    }
}

TEST(Logger, FatalLogsAndExitsWithStatusOne) {
    // The statement runs in a child process, whose stderr is matched against the pattern. "[0-9] "
    // matches the end of the time prefix just before the message.
    EXPECT_EXIT(logging::Fatal("Failed to ping DB: refused"), ::testing::ExitedWithCode(1),
                "[0-9] Failed to ping DB: refused");
}

}  // namespace
