#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "web/server.h"

// A server on an ephemeral loopback port for the length of one test.
class TestServer {
  public:
    explicit TestServer(web::Handler handler, unsigned threads = 4) : server_(std::move(handler)) {
        auto listening = server_.listen("127.0.0.1:0");
        EXPECT_TRUE(listening) << listening.error();
        server_.start(threads);
    }
    std::uint16_t port() const { return server_.port(); }

  private:
    web::Server server_;
};
