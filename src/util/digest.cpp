/*
 * Hashes data with libcrypto's one-shot EVP_Digest and spells the digest as lower-case hex, two
 * digits per byte.
 */
#include "util/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace util {

Result<std::string> sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        char why[256] = "unknown error";
        if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, why, sizeof why);
        // Clearing the queue keeps leftover entries from becoming the reason of a later, unrelated
        // failure.
        ERR_clear_error();
        return fail(std::string("failed to compute SHA-256: ") + why);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(size) * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: byte 0xa5 gives "a5".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace util
