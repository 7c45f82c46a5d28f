// Which code points count as printable in quoted texts (Go's strconv.IsPrint): letters,
// marks, numbers, punctuation, symbols and the ASCII space. A pure function, safe from any thread.
#pragma once

namespace vq::core {

bool IsPrint(char32_t r);

}  // namespace vq::core
