/*
 * Tests bcrypt hashing and comparison against fixed rules and against Python's bcrypt module.
 * Comparison has three outcomes: match, mismatch for a well-formed hash of another password, and
 * invalid_hash for text that isn't a usable hash. The last two tests exchange hashes with Python
 * in both directions through run_command, passing passwords as hex, and fail if that module is
 * absent.
 */
#include "auth/bcrypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// Debian's python3-bcrypt is the independent implementation we check against; it lives with the system
// Python.
constexpr const char* kPython = "/usr/bin/python3";

// status is the raw pclose result, so 0 means a normal exit with code 0; -1 also stands for a pipe
// that could not be opened.
struct Output {
    int status;
    std::string out;
};

// The command goes through the shell and only its stdout is captured. Output is read to the end
// before pclose waits for the exit.
Output run_command(const std::string& command) {
    Output result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buf[512];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        result.out.append(buf, n);
    }
    result.status = pclose(pipe);
    return result;
}

// Hex keeps arbitrary password bytes intact on a shell command line without quoting. The loop
// variable is unsigned because a negative char would index outside digits; 0xff gives "ff".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Both cross-checks use this list, and one of them hashes each entry with bcrypt_hash, so entries
// must stay within 72 bytes and contain no NUL.
const std::vector<std::string> kPasswords = {
    "correct horse battery staple",
    "p\xc3\xa4sswo\xcc\x88rd \xe2\x82\xac",  // UTF-8, combining mark included
    std::string(72, 'x'),
    "a",
    "\xff\xa3"
    "34"
    "\xff\xff\xff\xa3"
    "345",  // bytes that a 2a safeguard against an old sign-extension bug hashes differently
};

TEST(Bcrypt, HashIsVersion2aCost10AndFreshlySalted) {
    auto first = auth::bcrypt_hash("hunter2");
    auto second = auth::bcrypt_hash("hunter2");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    // 7 characters of version and cost, 22 of salt and 31 of digest make 60.
    ASSERT_EQ((*first).size(), 60u);
    EXPECT_EQ((*first).substr(0, 7), "$2a$10$");
    EXPECT_EQ(
        (*first).find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
        std::string::npos)
        << (*first);
    EXPECT_NE((*first).substr(7, 22), (*second).substr(7, 22));
    EXPECT_EQ(auth::bcrypt_compare((*first), "hunter2"), auth::BcryptMatch::match);
    EXPECT_EQ(auth::bcrypt_compare((*second), "hunter2"), auth::BcryptMatch::match);
    EXPECT_EQ(auth::bcrypt_compare((*first), "hunter3"), auth::BcryptMatch::mismatch);
    EXPECT_EQ(auth::bcrypt_compare((*first), ""), auth::BcryptMatch::mismatch);
}

// The limit is handled differently on each side: hashing refuses 73 bytes, while comparing ignores
// whatever follows the 72nd.
TEST(Bcrypt, LengthLimitIs72Bytes) {
    auto at_limit = auth::bcrypt_hash(std::string(72, 'k'));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(auth::bcrypt_compare((*at_limit), std::string(72, 'k')), auth::BcryptMatch::match);
    EXPECT_EQ(auth::bcrypt_compare((*at_limit), std::string(71, 'k')), auth::BcryptMatch::mismatch);
    // Comparing reads the first 72 bytes only, as every bcrypt does.
    EXPECT_EQ(auth::bcrypt_compare((*at_limit), std::string(100, 'k')), auth::BcryptMatch::match);

    auto over = auth::bcrypt_hash(std::string(73, 'k'));
    ASSERT_FALSE(over);
}

// The explicit length 5 keeps the NUL and the bytes after it. Treated as a C string, the password
// would be just "ab" and would match the hash below.
TEST(Bcrypt, NulBytesNeverShortenThePassword) {
    EXPECT_FALSE(auth::bcrypt_hash(std::string("ab\0cd", 5)));
    auto prefix = auth::bcrypt_hash("ab");
    ASSERT_TRUE(prefix);
    EXPECT_EQ(auth::bcrypt_compare((*prefix), std::string("ab\0cd", 5)), auth::BcryptMatch::mismatch);
}

TEST(Bcrypt, MalformedHashesAreInvalid) {
    const std::string good = "$2a$04$oBDdcZZ1lGXCAJD.8EFS4.e/M58dIxsQGJRGPq//T3rYH9NB//MsW";
    // The unaltered hash must match first; otherwise the cases below could be refused for a reason
    // other than their own change.
    ASSERT_EQ(auth::bcrypt_compare(good, "password"), auth::BcryptMatch::match);
    // "$2a$04$" fills offsets 0 to 6 and the salt starts at 7. Costs 03 and 32 lie just outside
    // the allowed 4 to 31. The last cases swap a single character, at offset 7 or 37, so the
    // length stays 60 and only the character itself is wrong.
    const std::string cases[] = {
        "",
        "plain text password",
        good.substr(0, 59),
        good + "x",
        "$2x$" + good.substr(4),  // the variant with the old sign-extension bug
        "$2$" + good.substr(3),
        "$3a$" + good.substr(4),
        "$1$" + good.substr(3),
        "$2a$03$" + good.substr(7),
        "$2a$32$" + good.substr(7),
        "$2a$4x$" + good.substr(7),
        "$2a$04" + good.substr(6, 1) + "!" + good.substr(8),
        "$2a$04$" + good.substr(7, 30) + "=" + good.substr(38),
        "$2a$04$" + good.substr(7, 30) + std::string(1, '\0') + good.substr(38),
    };
    for (const auto& hash : cases) {
        EXPECT_EQ(auth::bcrypt_compare(hash, "password"), auth::BcryptMatch::invalid_hash) << hash;
    }
}

TEST(Bcrypt, DummyHashIsAValidHash) {
    // mismatch, unlike invalid_hash, shows that the constant parses as a real hash.
    EXPECT_EQ(auth::bcrypt_compare(auth::kBcryptDummyHash, "password"), auth::BcryptMatch::mismatch);
    auth::bcrypt_spend_dummy_compare("password");
}

// Hashes made by python3-bcrypt at two costs and both version letters; 2y is 2b under another name.
TEST(Bcrypt, VerifiesHashesOfAnotherImplementation) {
    // The script sits in single quotes for the shell, so it may use only double quotes itself.
    // Passwords form the innermost loop, which fixes the order of the printed hashes.
    std::ostringstream cmd;
    cmd << kPython << " -c '"
        << "import bcrypt, sys\n"
        << "for prefix in (b\"2a\", b\"2b\"):\n"
        << "  for cost in (4, 10):\n"
        << "    for pw in sys.argv[1:]:\n"
        << "      print(bcrypt.hashpw(bytes.fromhex(pw), bcrypt.gensalt(cost, prefix)).decode())\n"
        << "'";
    for (const auto& pw : kPasswords) {
        cmd << ' ' << hex(pw);
    }
    Output py = run_command(cmd.str());
    ASSERT_EQ(py.status, 0) << "python3-bcrypt is needed: " << py.out;

    std::istringstream lines(py.out);
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
        hashes.push_back(line);
    }
    ASSERT_EQ(hashes.size(), 4 * kPasswords.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        const std::string& hash = hashes[i];
        // With five passwords, hash 7 belongs to password 7 % 5 = 2, made with 2a at cost 10.
        const std::string& pw = kPasswords[i % kPasswords.size()];
        EXPECT_EQ(auth::bcrypt_compare(hash, pw), auth::BcryptMatch::match) << hash;
        EXPECT_EQ(auth::bcrypt_compare(hash, "!" + pw), auth::BcryptMatch::mismatch) << hash;
        if (hash.compare(0, 4, "$2b$") == 0) {
            EXPECT_EQ(auth::bcrypt_compare("$2y$" + hash.substr(4), pw), auth::BcryptMatch::match) << hash;
        }
    }
}

TEST(Bcrypt, OurHashesVerifyInAnotherImplementation) {
    std::ostringstream cmd;
    cmd << kPython << " -c '"
        << "import bcrypt, sys\n"
        << "args = sys.argv[1:]\n"
        << "for pw, h in zip(args[0::2], args[1::2]):\n"
        << "  print(bcrypt.checkpw(bytes.fromhex(pw), h.encode()), bcrypt.checkpw(b\"!\" + "
           "bytes.fromhex(pw), "
           "h.encode()))\n"
        << "'";
    for (const auto& pw : kPasswords) {
        auto made = auth::bcrypt_hash(pw);
        ASSERT_TRUE(made);
        // The hash needs single quotes because the shell would expand its '$' signs. Each password
        // is followed by its hash, the pairing that the script's two slices undo.
        cmd << ' ' << hex(pw) << " '" << (*made) << "'";
    }
    Output py = run_command(cmd.str());
    ASSERT_EQ(py.status, 0) << "python3-bcrypt is needed: " << py.out;
    std::string expected;
    for (std::size_t i = 0; i < kPasswords.size(); ++i) {
        expected += "True False\n";
    }
    EXPECT_EQ(py.out, expected);
}

}  // namespace
