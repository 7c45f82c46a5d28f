// libFuzzer target for the Brask stream readers. Besides crashes and sanitizer reports it checks
// what must hold for any input:
//  - the outcome does not depend on how the source chunks its bytes;
//  - a successful read consumed the input to its end;
//  - the reduced stream that FillFromAndWrite wrote reads back to the same message and
//    connection containers as the original input;
//  - what Write produces from a read Stream reads back to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brask/protocol/container.h"
#include "brask/protocol/stream.h"
#include "core/io.h"

using namespace vq::brask::protocol;
using vq::core::MemoryReader;
using vq::core::Reader;
using vq::core::StringWriter;

namespace {

const ContainersSet kRequired = NewContainersSet({CType::EmailMessage});
const ContainersSet kOptional =
    NewContainersSet({CType::SMTPRecipients, CType::SMTPMailFrom, CType::RspamdUID, CType::EmailSubject,
                      CType::AttachmentInfo, CType::SenderScriptInfo, CType::SenderObject,
                      CType::ClassificationReason, CType::PublicKeyFingerprint});
const ContainersSet kToDest =
    NewContainersSet({CType::SMTPAuth, CType::SMTPHelo, CType::RemoteClientHostname, CType::RemoteClientIP});

ContainersSet everything() {
    std::initializer_list<CType> kinds = {
        CType::PublicKeyFingerprint, CType::RemoteClientHostname, CType::RemoteClientIP,
        CType::ClassificationReason, CType::RspamdUID,            CType::AttachmentInfo,
        CType::SMTPHelo,             CType::SMTPAuth,             CType::SenderScriptInfo,
        CType::SMTPRecipients,       CType::SMTPMailFrom,         CType::EmailSubject,
        CType::SenderObject,         CType::MAC,                  CType::EmailDirection};
    return NewContainersSet(kinds);
}

class ChunkReader : public Reader {
public:
    ChunkReader(std::string_view data, size_t step) : data_(data), step_(step) {}
    vq::core::Result<size_t> Read(char* buf, size_t n) override {
        if (pos_ >= data_.size()) return vq::core::Fail(vq::core::ErrEOF);
        size_t k = std::min({n, step_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }
    size_t Remaining() const { return data_.size() - pos_; }

private:
    std::string_view data_;
    size_t step_;
    size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

std::string text(const vq::core::Status& st) { return st ? std::string() : st.error().Message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t step = size ? (data[size - 1] % 7) + 1 : 1;

    // FillFromAndWrite, whole and chunked.
    MemoryReader whole(in);
    std::string out;
    StringWriter outW(out);
    Stream s = NewStream();
    auto st = s.FillFromAndWrite(whole, kRequired, kOptional, &outW, kToDest);

    ChunkReader chunked(in, step);
    std::string out2;
    StringWriter outW2(out2);
    Stream s2 = NewStream();
    auto st2 = s2.FillFromAndWrite(chunked, kRequired, kOptional, &outW2, kToDest);
    if (text(st) != text(st2) || out != out2) fail("FillFromAndWrite depends on chunking");
    if (s.SingleValueContainers != s2.SingleValueContainers ||
        s.MultipleValuesContainers != s2.MultipleValuesContainers || s.EmailMessageSize != s2.EmailMessageSize)
        fail("kept values depend on chunking");

    // FillFrom with the message to a buffer, and into memory.
    MemoryReader r3(in);
    std::string msg;
    StringWriter msgW(msg);
    Stream s3 = NewStream();
    auto st3 = s3.FillFrom(r3, kRequired, kToDest, &msgW);

    MemoryReader r4(in);
    Stream s4 = NewStream();
    auto st4 = s4.FillFrom(r4, kRequired, everything());

    if (!st) return 0;
    if (whole.Remaining() != 0) fail("success before the end of input");
    if (out.compare(0, 4, in.substr(0, 4)) != 0) fail("reduced stream has another header");
    if (!st3 || !st4) fail("FillFrom refused what FillFromAndWrite accepted");

    // The stored copy reads back to the same message and connection containers.
    MemoryReader r5(out);
    std::string msg5;
    StringWriter msgW5(msg5);
    Stream s5 = NewStream();
    if (!s5.FillFrom(r5, kRequired, kToDest, &msgW5)) fail("reduced stream unreadable");
    if (msg5 != msg) fail("reduced stream changed the message");
    if (s5.SingleValueContainers != s3.SingleValueContainers) fail("reduced stream changed connection containers");
    if (s5.ProtocolVersion != s.ProtocolVersion) fail("reduced stream changed the version");

    // Write what was read, and read it back.
    std::string written;
    StringWriter writtenW(written);
    if (!s4.Write(writtenW)) fail("Write failed on a read stream");
    MemoryReader r6(written);
    Stream s6 = NewStream();
    if (!s6.FillFrom(r6, kRequired, everything())) fail("written stream unreadable");
    if (s6.EmailMessage != s4.EmailMessage || s6.PublicKeyFp != s4.PublicKeyFp ||
        s6.ProtocolVersion != s4.ProtocolVersion)
        fail("written stream changed the message, fingerprint or version");
    for (const auto& [t, v] : s4.SingleValueContainers)
        if (!v.empty() && s6.GetSingleContainerValue(t) != v) fail("written stream lost a single value");
    for (const auto& [t, vs] : s4.MultipleValuesContainers) {
        std::vector<std::string> nonEmpty;
        for (const auto& v : vs)
            if (!v.empty()) nonEmpty.push_back(v);
        if (s6.GetMultipleContainerValue(t) != nonEmpty) fail("written stream changed a list");
    }
    return 0;
}
