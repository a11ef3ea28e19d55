#pragma once
// Base64 by OpenSSL (standard alphabet, padded), so the texts a test expects
// and the messages its peers send never come from the code under test.
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace kivo_test {

inline std::string Base64(const std::string& bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace kivo_test
