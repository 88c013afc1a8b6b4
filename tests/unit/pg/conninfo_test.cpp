/*
 * Connection strings are built from setting pairs and handed to libpq's own parser, so the quoting
 * is judged by the reader that will really use it. Each value must come back unchanged, and the
 * settings after it must survive too.
 */
#include "pg/conninfo.h"

#include <libpq-fe.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

// What libpq itself reads back from a connection string.
std::map<std::string, std::string> Parsed(const std::string& conninfo) {
    std::map<std::string, std::string> out;
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (opts == nullptr) {
        // On failure libpq returns null and may allocate a message that the caller has to free.
        // The empty map then stands for a parse failure.
        PQfreemem(err);
        return out;
    }
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        // Options that the string does not set can have a null value, from which no std::string
        // may be built.
        if (o->val != nullptr) {
            out[o->keyword] = o->val;
        }
    }
    PQconninfoFree(opts);
    return out;
}

TEST(ConnString, EveryValueReadsBackVerbatim) {
    // The values cover blanks, quotes, backslashes and an attempt to start a second dbname
    // setting, which must stay part of the password.
    const char* passwords[] = {"plain", "p w'd", "back\\slash", "x' dbname='evil", "trailing\\", "=;\"#"};
    for (const char* pw : passwords) {
        std::string s = pg::ConnString({{"host", "127.0.0.1"},
                                        {"port", "5432"},
                                        {"user", "u"},
                                        {"password", pw},
                                        {"dbname", "doorstep"},
                                        {"sslmode", "disable"}});
        auto got = Parsed(s);
        ASSERT_FALSE(got.empty()) << s;
        EXPECT_EQ(got["password"], pw) << s;
        EXPECT_EQ(got["dbname"], "doorstep") << s;
        EXPECT_EQ(got["sslmode"], "disable") << s;
    }
    // Quotes and backslashes each gain a leading backslash, and the whole is wrapped in single
    // quotes.
    EXPECT_EQ(pg::QuoteConnValue("p w'd\\"), "'p w\\'d\\\\'");
    // Unset settings take libpq's defaults rather than an empty value it would refuse.
    EXPECT_EQ(pg::ConnString({{"host", ""}, {"port", "5432"}, {"sslmode", ""}}), "port='5432'");
}

}  // namespace
