/*
 * Makes a uniquely named directory under KIVO_TEST_TMP, or /tmp when that is unset or empty, and
 * deletes the whole tree when the object goes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kivo_test {

TempDir::TempDir() {
    const char* base = std::getenv("KIVO_TEST_TMP");
    std::string dir = (base && *base) ? base : "/tmp";
    std::filesystem::create_directories(dir);
    std::string templ = dir + "/kivo-XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a filesystem error without throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path p(file(name));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace kivo_test
