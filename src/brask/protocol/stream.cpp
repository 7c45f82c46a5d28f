/*
 * Reads and writes Brask streams: a header giving the version, then typed containers, each with
 * its declared size, until the input ends. Both fill methods check the header, store the version
 * and leave the rest to readContainers, which drops each container, copies it to dst or stores it
 * in the object's fields. Write turns those fields back into a stream. A fill does not clear the
 * fields first, so list values add to those already there.
 */
#include "brask/protocol/stream.h"

#include <fmt/format.h>

#include <limits>

namespace vq::brask::protocol {

namespace {
namespace log = instr::log;

// Reads a container's data whole, growing the buffer as bytes arrive rather than by the declared
// size, so that a header that promises much and delivers little costs little.
core::Status readData(core::Reader& src, uint32_t size, std::string& out) {
    constexpr size_t kChunk = 64 * 1024;
    out.clear();
    out.reserve(std::min<size_t>(size, kChunk));
    size_t done = 0;
    while (done < size) {
        // A size of 150000 is read in steps of 65536, 65536 and 18928 bytes; a size of 0 reads
        // nothing and leaves out empty.
        size_t step = std::min<size_t>(kChunk, size - done);
        // The read needs this space to exist. After a failed read the unread part stays
        // zero-filled, so out counts only on success.
        out.resize(done + step);
        auto st = core::ReadFull(src, out.data() + done, step);
        if (!st) {
            // The header promised these bytes: an end here is always the input cut short.
            if (st.error().Is(core::ErrEOF)) return core::Fail(core::ErrUnexpectedEOF);
            return st;
        }
        done += step;
    }
    return core::Ok();
}

core::Error tooLarge(CType t, uint32_t size) {
    return errForCType(t,
                       fmt::format("declared size {} is over the limit of {} bytes", size,
                                   MaxMetadataContainerSize),
                       ErrContainerTooLarge);
}
// Worded as the refused header write it was first reported as, so that the logs read the same.
core::Error secondMessage(CType t) {
    return core::Error::WrapText(ErrSecondMessageContainer,
                                 fmt::format("{}: failed to write container header: {}: {}", CTypeStr(t),
                                             ErrSecondMessageContainer.Message(), ErrWriteContainer.Message()));
}
}  // namespace

Stream NewStream() { return Stream(); }

Stream NewStreamWithLogger(const log::Logger& logger) {
    Stream s;
    s.logger_ = logger.With({log::String("component", "Stream")});
    return s;
}

const std::string& Stream::GetSingleContainerValue(CType t) const {
    // Static, because the caller gets a reference that must outlive this call. A found value is a
    // reference into the map, so a later store of the same type changes what the caller sees.
    static const std::string empty;
    auto it = SingleValueContainers.find(t);
    return it == SingleValueContainers.end() ? empty : it->second;
}

const std::vector<std::string>& Stream::GetMultipleContainerValue(CType t) const {
    static const std::vector<std::string> empty;
    auto it = MultipleValuesContainers.find(t);
    return it == MultipleValuesContainers.end() ? empty : it->second;
}

// An empty value is stored, but Write leaves it out, so setting one removes that container from
// the output.
void Stream::SetContainerValue(CType t, std::string value) { SingleValueContainers[t] = std::move(value); }

void Stream::keep(CType t, std::string value) {
    // Tested first because the fingerprint has a field of its own: it never enters the maps, so
    // GetSingleContainerValue does not find it after a fill.
    if (t == CType::PublicKeyFingerprint)
        PublicKeyFp = std::move(value);
    else if (IsMultipleValueType(t))
        MultipleValuesContainers[t].push_back(std::move(value));
    else
        SingleValueContainers[t] = std::move(value);
}

void Stream::debug(const char* msg, const ContainerHeader& h) const {
    if (!logger_ || !logger_->Enabled(log::Level::Debug)) return;
    logger_->Debug(msg, {log::String("container", CTypeStr(h.type)), log::Int("size", h.size)});
}

core::Status Stream::FillFromAndWrite(core::Reader& src, const ContainersSet& required, const ContainersSet& optional,
                                      core::Writer* dst, const ContainersSet& dstSet, MessageContainers messages) {
    // Checked before the first read, so that src is untouched when this fails.
    if (!dst) return core::Fail(ErrDstIsNil);
    auto header = ReadAndCheckStreamHeader(src);
    if (!header) return core::Fail(core::Wrap(header.error(), "failed to check magic"));
    ProtocolVersion = VQ_TRY(GetProtocolVersion(*header));
    // From here dst holds output, while missing required types show only at the end of the input.
    // Only a successful return means that dst got a complete stream.
    if (auto st = WriteStreamHeader(ProtocolVersion, *dst); !st)
        return core::Fail(core::Wrap(st.error(), "failed to write stream header"));
    return readContainers(src, required, optional, &dstSet, dst, messages);
}

core::Status Stream::FillFrom(core::Reader& src, const ContainersSet& required, const ContainersSet& optional,
                              core::Writer* dst) {
    auto header = ReadAndCheckStreamHeader(src);
    if (!header) return core::Fail(core::Wrap(header.error(), "failed to check magic"));
    ProtocolVersion = VQ_TRY(GetProtocolVersion(*header));
    return readContainers(src, required, optional, nullptr, dst, MessageContainers::Any);
}

// dstSet is given only by FillFromAndWrite: then dst receives a reduced stream (container
// headers included); otherwise dst, when given, receives the bare message bytes.
core::Status Stream::readContainers(core::Reader& src, const ContainersSet& required, const ContainersSet& optional,
                                    const ContainersSet* dstSet, core::Writer* dst, MessageContainers messages) {
    // In this mode dst is used without a null check, as FillFromAndWrite has already refused a
    // null one.
    const bool passThrough = dstSet != nullptr;
    // One bit for each possible type byte, so a required type that arrives twice counts once.
    std::bitset<256> seen;
    size_t messagesWritten = 0;
    for (;;) {
        auto hdr = ReadContainerHeader(src);
        if (!hdr) {
            if (hdr.error().Is(core::ErrEOF)) break;
            return core::Fail(core::Wrap(hdr.error(), "failed to read container header"));
        }
        const CType t = hdr->type;
        const uint32_t size = hdr->size;

        bool kept = false;
        // A type in both sets counts as required. The message gets no exception: when no set names
        // it, it is discarded like the rest.
        if (required.Has(t)) {
            seen.set(static_cast<uint8_t>(t));
            kept = true;
        } else if (optional.Has(t) || (passThrough && dstSet->Has(t))) {
            kept = true;
        }
        if (!kept) {
            debug("discard container data", *hdr);
            // The bytes must be consumed even though nobody wants them, or the next header would
            // be read from the middle of this data.
            core::WriteResult r = core::CopyN(nullptr, src, size);
            if (r.err) return core::Fail(core::Wrap(*r.err, "failed to discard bytes"));
            continue;
        }
        debug("read container data", *hdr);

        if (t == CType::EmailMessage) {
            EmailMessageSize = size;
            if (passThrough) {
                if (messages == MessageContainers::AtMostOne && messagesWritten > 0)
                    return core::Fail(secondMessage(t));
                ++messagesWritten;
                // The header promises size bytes before any is copied, so a copy that fails midway
                // leaves dst with a container shorter than declared.
                if (auto st = WriteContainer(*dst, t, size); !st)
                    return core::Fail(errForCType(t, "failed to write container header", st.error()));
                core::WriteResult r = core::CopyN(dst, src, size);
                if (r.err)
                    return core::Fail(errForCType(
                        t, fmt::format("failed to write,copied {} bytes, expected {}", r.n, size), *r.err));
            } else if (dst) {
                // Messages follow each other in dst with no boundary: two of 10 and 20 bytes leave
                // 30 bytes there and 20 in EmailMessageSize.
                core::WriteResult r = core::CopyN(dst, src, size);
                if (r.err) return core::Fail(core::Wrap(*r.err, "failed to write email message from stream to dst"));
            } else {
                // The buffer is cleared for each message, so the last one wins. The metadata size
                // limit does not apply here.
                if (auto st = readData(src, size, EmailMessage); !st)
                    return core::Fail(core::Wrap(st.error(), "failed to read container data"));
            }
            continue;
        }

        // Metadata is held whole, so a size no real sender uses is refused before it costs memory.
        if (size > MaxMetadataContainerSize)
            return core::Fail(core::Wrap(tooLarge(t, size), "failed to read container data"));
        std::string data;
        if (auto st = readData(src, size, data); !st)
            return core::Fail(core::Wrap(st.error(), "failed to read container data"));
        // The data is complete by now, so a metadata container cut short puts nothing of itself in
        // dst. A required type in dstSet was marked as seen above, though it is not kept.
        if (passThrough && dstSet->Has(t)) {
            if (auto st = WriteContainer(*dst, t, size, data); !st)
                return core::Fail(errForCType(t, "failed to write container", st.error()));
            continue;
        }
        keep(t, std::move(data));
    }

    // Only required types set bits, so equal counts mean that each one arrived. With A, B and C
    // required, an input of A, A, B gives 2 out of 3.
    if (seen.count() != required.Size())
        return core::Fail(fmt::format("read {} out of {} required containers", seen.count(), required.Size()));
    return core::Ok();
}

core::Status Stream::Write(core::Writer& w) const {
    // A new Stream has version 0, so one that was not filled needs its version set before this
    // call.
    if (ProtocolVersion != 1 && ProtocolVersion != 2)
        return core::Fail(fmt::format("invalid protocol version {}", unsigned{ProtocolVersion}));
    if (auto st = WriteStreamHeader(ProtocolVersion, w); !st)
        return core::Fail(core::Wrap(st.error(), "faield to write magic"));

    // The size is checked before the cast to 32 bits, which would turn 4294967296 into 0.
    auto put = [&w](CType t, const std::string& value) -> core::Status {
        // A longer value would wrap the size field and corrupt everything after it.
        if (value.size() > std::numeric_limits<uint32_t>::max())
            return core::Fail(errForCType(
                t, "failed to write container",
                core::Error::New(fmt::format("data of {} bytes does not fit the 32-bit size field", value.size()))));
        if (auto st = WriteContainer(w, t, static_cast<uint32_t>(value.size()), value); !st)
            return core::Fail(errForCType(t, "failed to write container", st.error()));
        return core::Ok();
    };

    if (!PublicKeyFp.empty()) VQ_TRY(put(CType::PublicKeyFingerprint, PublicKeyFp));
    // The map yields types in key order, not arrival order, so a stream read and written again may
    // have its containers reordered. Values within one list type keep their order.
    for (const auto& [t, value] : SingleValueContainers)
        if (!value.empty()) VQ_TRY(put(t, value));
    for (const auto& [t, values] : MultipleValuesContainers)
        for (const auto& value : values)
            if (!value.empty()) VQ_TRY(put(t, value));
    // Written even when empty, as a container of size 0. A fill that copied the message to a dst
    // did not store it here.
    return put(CType::EmailMessage, EmailMessage);
}

}  // namespace vq::brask::protocol
