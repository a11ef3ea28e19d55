#pragma once
// Recorded callbacks as text, "Name(arg,arg,...)", so a test compares a whole
// sequence of them at once and a failure prints what came instead.
#include <sstream>
#include <string>

namespace kivo_test {

template <class... A>
std::string Ev(const char* name, const A&... args) {
    std::ostringstream out;
    out << name << '(';
    [[maybe_unused]] const char* sep = "";
    ((out << sep << args, sep = ","), ...);
    out << ')';
    return out.str();
}

}  // namespace kivo_test
