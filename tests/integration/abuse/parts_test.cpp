// Multipart bodies built to cost the server memory: many empty parts, part headers of a megabyte, text
// values of tens of megabytes. Each is refused at the part that passes the form's bounds, eight at once stay
// within the body budget plus a few held forms, and nothing is signed in, stored or written.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testapp/app_server.h"
#include "testapp/proc.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;
constexpr int kAtOnce = 8;

// One named part of a multipart body, with the given extra header lines.
std::string Part(const std::string& name, const std::string& value, const std::string& headers = "") {
    return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + headers + "\r\n" + value +
           "\r\n";
}

// The login's two fields after the crafted parts: read only by a parser that took every part before them.
std::string WithLogin(std::string parts) {
    return parts + Part("email", "abuse@example.org") + Part("password", "right password") + "--b--\r\n";
}

std::string ManyEmptyParts() {
    std::string out;
    out.reserve(52'000'000);
    while (out.size() < 50'000'000) {
        out += Part("a", "");
    }
    return out;
}

// Forty file parts, each with a header block of nearly a megabyte.
std::string LargePartHeaders() {
    std::string out;
    const std::string filler = "X-Filler: " + std::string(kMiB - 200, 'h') + "\r\n";
    for (int i = 0; i < 40; ++i) {
        out += "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n" + filler +
               "Content-Type: image/png\r\n\r\npng\r\n";
    }
    return out;
}

// One text value of 40 MB.
std::string HugeValue() {
    return Part("content", std::string(40'000'000, 'v'));
}

// The server's environment for memory checks: ASan's quarantine would keep freed buffers resident.
std::map<std::string, std::string> MemoryEnv() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"HTTP_BODY_MEMORY_MB", "32"},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                 ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};
}

// A fresh server with the two accounts: memory one case leaves resident cannot hide another's growth.
struct Server {
    Server() : app(Options()) {
        if (app.error().empty()) {
            admin = app.AddUser("admin@example.org", "pw", 1);
            app.AddUser("abuse@example.org", "right password", 1);
        }
    }
    static testapp::AppOptions Options() {
        testapp::AppOptions options;
        options.env = MemoryEnv();
        return options;
    }
    testapp::AppServer app;
    std::int64_t admin = 0;
};

TEST(Parts, CraftedBodiesAreRefusedWithinTheMemoryBound) {
    struct Case {
        std::string name;
        std::function<std::string()> parts;
        long bound_kib;  // growth of the peak resident set for eight at once
    };
    // The body budget (32 MiB) and the threads' buffers, plus for huge values the text the eight forms may
    // hold (10 MiB each, in a string that grows by doubling). Before the bounds, the empty parts took 1.3 GB
    // and the huge values twice their size each.
    const std::vector<Case> cases = {
        {"a million empty parts", ManyEmptyParts, (32 + 48) << 10},
        {"part headers of a megabyte", LargePartHeaders, (32 + 48) << 10},
        {"a 40 MB text value", HugeValue, (32 + 48 + kAtOnce * 16) << 10},
    };
    struct Route {
        std::string target;
        bool signed_in;
        int status;
        std::string location;
        std::string body;
    };
    const std::vector<Route> routes = {
        {"/login", false, 303, "/?error=EmailAndPasswordRequired", ""},
        {"/posts", true, 400, "", "Invalid form\n"},
    };
    for (const auto& c : cases) {
        const std::string body = WithLogin(c.parts());
        for (const auto& route : routes) {
            SCOPED_TRACE(c.name + " to " + route.target);
            Server server;
            testapp::AppServer& app = server.app;
            ASSERT_EQ(app.error(), "");
            testhttp::HeaderList headers =
                route.signed_in ? app.Session(server.admin, 1) : testhttp::HeaderList{};
            headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
            const pid_t pid = app.process().pid();
            const long before = testapp::ResetPeak(pid);
            std::vector<testhttp::Response> answers(kAtOnce);
            std::vector<std::thread> senders;
            for (int i = 0; i < kAtOnce; ++i) {
                senders.emplace_back([&, i] {
                    answers[i] =
                        testhttp::Connection(app.port(), 120s).request("POST", route.target, headers, body);
                });
            }
            for (auto& t : senders) {
                t.join();
            }
            const long grown = testapp::StatusKiB(pid, "VmHWM") - before;
            for (const auto& a : answers) {
                EXPECT_EQ(a.status, route.status) << a.error;
                EXPECT_EQ(a.header("Location"), route.location);
                EXPECT_FALSE(a.has_header("Set-Cookie"));
                if (!route.body.empty()) {
                    EXPECT_EQ(a.body, route.body);
                }
            }
            EXPECT_LT(grown, c.bound_kib) << "VmHWM grew by " << grown << " KiB";
            std::cout << c.name << " to " << route.target << ", " << kAtOnce << " at once: VmHWM grew by "
                      << grown << " KiB\n";
            EXPECT_EQ(app.db().Scalar("SELECT count(*) FROM post"), "0");
            const std::string uploads = app.workdir() / "uploads";
            const bool wrote = std::filesystem::exists(uploads) && !std::filesystem::is_empty(uploads);
            EXPECT_FALSE(wrote) << "an upload was written";
        }
    }
}

// The bounds leave a real form alone: a post with its text and an image (opening as a PNG does).
TEST(Parts, AnOrdinaryPostIsStored) {
    Server server;
    testapp::AppServer& app = server.app;
    ASSERT_EQ(app.error(), "");
    testhttp::HeaderList headers = app.Session(server.admin, 1);
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=b");
    const std::string body = Part("content", "Canvassing on Saturday") +
                             "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
                             "Content-Type: image/png\r\n\r\n" +
                             "\x89PNG\r\n\x1A\n" + std::string(3 * kMiB, 'p') + "\r\n--b--\r\n";
    auto r = testhttp::Connection(app.port(), 60s).request("POST", "/posts", headers, body);
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(app.db().Scalar("SELECT count(*) FROM post WHERE content = 'Canvassing on Saturday'"), "1");
}

}  // namespace
