/*
 * Makes random one-person codes and the digest under which a code is stored. A code is looked up
 * by hashing what the person presents and comparing digests, since the code cannot be recovered
 * from its digest.
 */
#include "auth/secret_code.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "auth/base64url.h"

namespace auth {

Result<std::string> new_secret_code() {
    std::array<unsigned char, 32> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return base::Fail(Error{"secret code: the random source failed"});
    }
    std::string code =
        base64url_encode(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    // The raw bytes are the code in another form, so they are wiped from the stack once encoded.
    OPENSSL_cleanse(random.data(), random.size());
    return code;
}

std::string secret_code_digest(std::string_view code) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    // High half first: byte 0x4f becomes "4f", and 32 bytes give 64 characters.
    for (unsigned char byte : digest) {
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0f]);
    }
    return hex;
}

}  // namespace auth
