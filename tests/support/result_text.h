// Test support: the text of a Status or Result for assertion messages ("<ok>" on success).
#pragma once

#include <string>

#include "core/result.h"

namespace vqtest {

inline std::string Msg(const vq::core::Status& st) { return st ? "<ok>" : st.error().Message(); }
template <typename T>
std::string Msg(const vq::core::Result<T>& r) {
    return r ? "<ok>" : r.error().Message();
}

}  // namespace vqtest
