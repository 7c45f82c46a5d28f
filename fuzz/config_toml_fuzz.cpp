// libFuzzer target for the TOML configuration reader and the dumps of what it reads; the
// properties checked are listed in config_roundtrip.h.
#include "config_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vq::config::fuzz::RunOne(data, size, vq::config::FileFormat::Toml);
}
