// Test-side tools for Brask streams: a packer and an unpacker written from the byte layout alone
// (big-endian sizes, EA FF E6 magic), independent of the code under test, plus readers and
// writers that misbehave on purpose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brask/protocol/container.h"
#include "core/io.h"
#include "core/error.h"

namespace brask_test {

using vq::brask::protocol::ContainersSet;
using vq::brask::protocol::CType;
using vq::brask::protocol::NewContainersSet;

// The container sets the e-mail controller reads incoming mail with.
inline const ContainersSet kRequired = NewContainersSet({CType::EmailMessage});
inline const ContainersSet kOptional =
    NewContainersSet({CType::SMTPRecipients, CType::SMTPMailFrom, CType::RspamdUID, CType::EmailSubject,
                      CType::AttachmentInfo, CType::SenderScriptInfo, CType::SenderObject,
                      CType::ClassificationReason});
inline const ContainersSet kToDest =
    NewContainersSet({CType::SMTPAuth, CType::SMTPHelo, CType::RemoteClientHostname, CType::RemoteClientIP});

struct C {
    uint8_t type;
    std::string data;
    bool operator==(const C&) const = default;
};

// One container; `declared` overrides the size field (for cut-short or oversized containers).
inline std::string container(uint8_t type, std::string_view data, std::optional<uint32_t> declared = {}) {
    uint32_t n = declared ? *declared : static_cast<uint32_t>(data.size());
    std::string out;
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>((n >> 24) & 0xff));
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(data);
    return out;
}

inline std::string header(uint8_t version) { return std::string("\xEA\xFF\xE6", 3) + static_cast<char>(version); }

inline std::string pack(uint8_t version, const std::vector<C>& cs) {
    std::string out = header(version);
    for (const auto& c : cs) out += container(c.type, c.data);
    return out;
}

struct Unpacked {
    std::string header;
    std::vector<C> containers;
    bool complete = false;  // every size field matched the bytes that followed
};

inline Unpacked unpack(std::string_view b) {
    Unpacked u;
    if (b.size() < 4) return u;
    u.header = std::string(b.substr(0, 4));
    size_t pos = 4;
    while (pos < b.size()) {
        if (b.size() - pos < 5) return u;
        auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[pos + i])); };
        uint32_t n = (at(1) << 24) | (at(2) << 16) | (at(3) << 8) | at(4);
        if (b.size() - pos - 5 < n) return u;
        u.containers.push_back({static_cast<uint8_t>(b[pos]), std::string(b.substr(pos + 5, n))});
        pos += 5 + n;
    }
    u.complete = true;
    return u;
}

// Hands out at most `step` bytes per Read, the way a slow socket does.
class TrickleReader : public vq::core::Reader {
public:
    TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
    vq::core::Result<size_t> Read(char* buf, size_t n) override {
        ++calls;
        if (pos_ >= data_.size()) return vq::core::Fail(vq::core::ErrEOF);
        size_t k = std::min({n, step_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }
    size_t consumed() const { return pos_; }
    size_t calls = 0;

private:
    std::string_view data_;
    size_t step_;
    size_t pos_ = 0;
};

// Takes `budget` bytes, then fails every write with `err`; records the largest single write.
class LimitedWriter : public vq::core::Writer {
public:
    explicit LimitedWriter(size_t budget = SIZE_MAX, vq::core::Error err = vq::core::Error::New("disk full"))
        : budget_(budget), err_(std::move(err)) {}
    vq::core::WriteResult Write(const char* data, size_t n) override {
        largest = std::max(largest, n);
        size_t k = std::min(n, budget_);
        out.append(data, k);
        budget_ -= k;
        if (k < n) return {k, err_};
        return {k, std::nullopt};
    }
    std::string out;
    size_t largest = 0;

private:
    size_t budget_;
    vq::core::Error err_;
};

}  // namespace brask_test
