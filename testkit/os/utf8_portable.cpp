// The vector path where there is none (Windows, processors other than x86-64): the scalar check
// in utf8.cpp does all the work. MinGW's GCC does not align the stack for 32-byte AVX values
// that spill (GCC bug 54412), so the AVX2 path is not built for Windows.

#include "testkit/os/utf8_detail.hpp"

namespace testkit::detail {

std::size_t well_formed_blocks(const unsigned char*, std::size_t) noexcept {
    return 0;
}

}  // namespace testkit::detail
