#include "auth/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace auth {
namespace {

constexpr std::size_t kHashLength = 60;
constexpr std::size_t kSaltBytes = 16;

// 2a, 2b and 2y name one algorithm for passwords up to 72 bytes, and other implementations compute all three
// alike. libxcrypt's 2a alone adds a safeguard against an old sign-extension bug that changes the hash of
// rare passwords with bytes above 0x7f, so every hash is computed as 2b and keeps the letter it was stored
// with.
constexpr const char* kComputePrefix = "$2b$";

// crypt_data is about 32 KiB: too large for a coroutine's stack, so each call takes one from the heap.
std::unique_ptr<crypt_data> new_crypt_data() {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    return data;
}

bool is_bcrypt_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost 04..31, "$", then 53 characters of the bcrypt alphabet.
bool well_formed(std::string_view hash) {
    if (hash.size() != kHashLength || hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') {
        return false;
    }
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') {
        return false;
    }
    if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') {
        return false;
    }
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) {
        return false;
    }
    for (char c : hash.substr(7)) {
        if (!is_bcrypt_char(c)) {
            return false;
        }
    }
    return true;
}

// Lets at most one bcrypt run per core at a time; the others wait in the order they came, so a flood of
// sign-ins queues behind itself instead of taking every core from the rest of the process.
class FairGate {
  public:
    explicit FairGate(std::uint64_t slots) : slots_(slots) {}

    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t ticket = next_++;
        // Tickets enter in order: one may start once fewer than slots_ of those before it are still running.
        turn_.wait(lock, [&] { return ticket < finished_ + slots_; });
        ++entered_;
    }

    BcryptGateStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {next_ - entered_, entered_ - finished_};
    }

    void leave() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++finished_;
        }
        turn_.notify_all();
    }

  private:
    const std::uint64_t slots_;
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t entered_ = 0;
    std::uint64_t finished_ = 0;
};

FairGate& gate() {
    static FairGate g(std::max(1u, std::thread::hardware_concurrency()));
    return g;
}

// Holds a turn at the gate for one computation.
class Turn {
  public:
    Turn() { gate().enter(); }
    ~Turn() { gate().leave(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
};

}  // namespace

BcryptGateStats bcrypt_gate_stats() {
    return gate().stats();
}

Result<std::string> bcrypt_hash(std::string_view password) {
    if (password.size() > kBcryptMaxPassword) {
        return base::Fail(Error{"bcrypt: password length exceeds 72 bytes"});
    }
    if (password.find('\0') != std::string_view::npos) {
        return base::Fail(Error{"bcrypt: password contains a NUL byte"});
    }
    std::array<unsigned char, kSaltBytes> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return base::Fail(Error{"bcrypt: the random source failed"});
    }
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    bool salted = crypt_gensalt_rn(kComputePrefix, kBcryptCost, reinterpret_cast<const char*>(random.data()),
                                   static_cast<int>(random.size()), setting.data(),
                                   static_cast<int>(setting.size())) != nullptr;
    OPENSSL_cleanse(random.data(), random.size());
    if (!salted) {
        return base::Fail(Error{"bcrypt: cannot make a salt"});
    }
    std::string phrase(password);
    auto data = new_crypt_data();
    const char* out = nullptr;
    {
        Turn turn;
        out = crypt_rn(phrase.c_str(), setting.data(), data.get(), sizeof(crypt_data));
    }
    std::string hash = out != nullptr ? std::string(out) : std::string();
    OPENSSL_cleanse(phrase.data(), phrase.size());
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    if (hash.size() != kHashLength || hash.compare(0, 7, "$2b$10$") != 0) {
        return base::Fail(Error{"bcrypt: hashing failed"});
    }
    hash[2] = 'a';
    return hash;
}

BcryptMatch bcrypt_compare(std::string_view hash, std::string_view password) {
    if (!well_formed(hash)) {
        return BcryptMatch::invalid_hash;
    }
    // No hash is ever made of a password with a NUL byte, and passing it on would compare only its prefix.
    if (password.find('\0') != std::string_view::npos) {
        return BcryptMatch::mismatch;
    }
    std::string setting(hash);
    setting[2] = kComputePrefix[2];
    std::string phrase(password);
    auto data = new_crypt_data();
    const char* out = nullptr;
    {
        Turn turn;
        out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    }
    OPENSSL_cleanse(phrase.data(), phrase.size());
    BcryptMatch result = BcryptMatch::invalid_hash;
    // The version letter was checked above; cost, salt and hash must agree.
    constexpr std::size_t kAfterVersion = 4;
    if (out != nullptr && std::strlen(out) == kHashLength) {
        result =
            CRYPTO_memcmp(out + kAfterVersion, hash.data() + kAfterVersion, kHashLength - kAfterVersion) == 0
                ? BcryptMatch::match
                : BcryptMatch::mismatch;
    }
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

void bcrypt_spend_dummy_compare(std::string_view password) {
    bcrypt_compare(kBcryptDummyHash, password);
}

}  // namespace auth
