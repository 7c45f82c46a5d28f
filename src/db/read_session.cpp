/*
 * Reuses one deferred read transaction while it is open and the read handle is unchanged,
 * otherwise begins another.
 */
#include "db/read_session.h"

namespace vq::db {

core::Result<sql::Tx*> ReadSession::Tx(const core::Context& ctx) {
    auto h = VQ_TRY(db_.read());
    if (tx_ && !tx_->Done() && h == handle_) return &*tx_;
    // The old transaction ends first, while handle_ still holds its database.
    tx_.reset();
    handle_ = h;
    tx_.emplace(VQ_TRY(h->Begin(ctx, sql::TxLock::Deferred)));
    return &*tx_;
}

}  // namespace vq::db
