/*
 * Writes and deletes the index rows of quarantined e-mails, and removes the message files that
 * belong to deleted rows. A save is validated first, then its inserts run as one piece of work in
 * the write database's group commit. Both deletes follow the same path: an immediate transaction
 * over eh, the commit, and only then removeFiles. Each operation fetches its database handle anew
 * through writeDB, and callers tell the outcomes that need different handling apart by the fixed
 * errors below.
 */
#include "models/repo/email/repo.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "db/db.h"
#include "db/sql/db.h"
#include "db/sql/group_commit.h"
#include "helpers/paths.h"
#include "instr/sentry/sentry.h"
#include "models/repo/email/indexed.h"
#include "models/repo/errors.h"

namespace vq::models::repo::email {

const core::Error ErrWrongEmailID = core::Error::Fixed("wrong email ID");
const core::Error ErrSearchParamsIsEmpty = core::Error::Fixed("search params is empty");
const core::Error ErrTooManySearchValues = core::Error::Fixed("too many values to search for");
const core::Error ErrSavedNotDurable = core::Error::Fixed("rows committed, log not synced");
// A reference, not a copy: this is the very object db::sql::ErrTxDone, so testing an error against
// either name is the same test.
const core::Error& ErrTxEnded = db::sql::ErrTxDone;
const core::Error ErrFilesLeft = core::Error::Fixed("rows deleted, message file left");

namespace {

// The two deadlines bound the work on the rows; removeFiles takes no context and is not cut short
// by them.
constexpr auto kDeleteOneTimeout = std::chrono::seconds(60);
constexpr auto kDeleteBatchTimeout = std::chrono::seconds(300);

// Joins {"a", "b"} with "," to "a,b", and an empty list to "". The search splits recipients and
// reasons at the comma again, so that separator is part of the stored format.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Releases a deadline's timer on every way out of the function that set it.
struct CancelOnExit {
    // Held by reference, so the guard must be declared after the function it calls and must not
    // outlive it.
    core::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
};

}  // namespace

// Completes the record (a missing id) and refuses one that the index cannot hold; the order of
// the checks decides which message a record with several faults gets.
core::Status ValidateForSave(Email& e) {
    // Filled in before the checks, so a record that is refused below still keeps its new ID.
    if (e.ID.empty()) e.ID = NewUUIDText();
    if (e.AccountName.empty()) return core::Fail("account name is empty");
    if (e.Recipients.empty()) return core::Fail("recipients are empty");
    if (e.ReceivedDate == 0) return core::Fail("received date is empty");
    if (e.SizeBytes <= 0) return core::Fail("size is empty");
    return core::Ok();
}

// Checks the shape alone, not the version or variant, and accepts both letter cases.
bool IsUUIDText(std::string_view id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        // The hyphens follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4 =
        // 23. The last 12 digits bring the length to 36.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string NewUUIDText() {
    uuid_t u;
    uuid_generate_random(u);
    // uuid_unparse_lower writes 36 characters and a terminating NUL; the string leaves the NUL
    // out.
    char text[37];
    uuid_unparse_lower(u, text);
    return std::string(text, 36);
}

RepoImpl::RepoImpl(std::shared_ptr<MessageStore> files, db::Handles db)
    : files_(std::move(files)),
      db_(std::move(db)),
      logger_(instr::log::Instance().With({instr::log::String("component", "email.Repo")})) {
    // Only the store is checked here. A missing database handle shows up later, as ErrDBClosed
    // from the operation that needs it.
    if (!files_) throw std::invalid_argument("email repository: no message store");
}

size_t RepoImpl::WaitingSaves() const {
    // A closed database also reads as 0 waiting saves.
    auto h = writeDB();
    return h ? (*h)->Group().Waiting() : 0;
}

std::shared_ptr<Repo> NewRepo(std::shared_ptr<MessageStore> files, db::Handles db) {
    return std::make_shared<RepoImpl>(std::move(files), std::move(db));
}

// An unset Write function and a null handle both become ErrDBClosed. The caller holds the returned
// pointer for the whole operation, which keeps the database object alive until it is done.
core::Result<std::shared_ptr<db::sql::DB>> RepoImpl::writeDB() const {
    auto h = db_.Write ? db_.Write() : nullptr;
    if (!h) return core::Fail(db::sql::ErrDBClosed);
    return h;
}

core::Status RepoImpl::Save(const core::Context& ctx, Email& e) {
    VQ_TRY(ValidateForSave(e));
    return saveGrouped(ctx, e);
}

namespace {

core::Status insertRows(db::sql::Tx& tx, const core::Context& ctx, const Email& e, instr::log::Logger& logger) {
    // Absent reasons are stored as an empty string, which the search turns back into absent
    // reasons.
    const std::string reasons = e.Reasons ? join(*e.Reasons, ",") : std::string();
    int64_t id = 0;
    // This insert comes first because every other row needs the id_int that it returns.
    auto st = tx.QueryRow(ctx,
                          "INSERT INTO eh (email_id, received_date, size_bytes, subject, reasons)\n"
                          "VALUES (?, ?, ?, ?, ?) RETURNING id_int",
                          e.ID, e.ReceivedDate, e.SizeBytes, e.Subject, reasons)
                  .Scan(id);
    if (!st) return core::Fail(OperationError("insert", "eh", st.error()));

    if (auto r = tx.Exec(ctx, "INSERT INTO ea (eh_id_int, account_name) VALUES (?, ?)", id, e.AccountName); !r)
        return core::Fail(OperationError("insert", "ea", r.error()));
    // Written even for an empty sender: the full search inner-joins es, ea and er, so an e-mail
    // that lacks one of these rows would not be listed.
    if (auto r = tx.Exec(ctx, "INSERT INTO es (eh_id_int, sender) VALUES (?, ?)", id, e.Sender); !r)
        return core::Fail(OperationError("insert", "es", r.error()));
    if (auto r = tx.Exec(ctx, "INSERT INTO er (eh_id_int, recipients) VALUES (?, ?)", id, join(e.Recipients, ","));
        !r)
        return core::Fail(OperationError("insert", "er", r.error()));

    // Attachment descriptions are informational: one that cannot be stored must not cost the
    // e-mail, so it is reported and the save goes on.
    for (const auto& a : e.Attachments) {
        auto r = tx.Exec(ctx, "INSERT INTO at (eh_id_int, name, content_type, size) VALUES (?, ?, ?, ?)", id,
                         a.FileName, a.ContentType, a.Size);
        if (!r)
            instr::sentry::LogErrorAndCaptureException(logger, "non critical error",
                                                       OperationError("insert", "at", r.error()));
    }

    // Without a script header no row is written; the full search uses an outer join here and still
    // finds the e-mail. Unlike an attachment, a script row that cannot be stored fails the save.
    if (!e.ScriptHeader.Empty()) {
        auto r = tx.Exec(ctx,
                         "INSERT INTO script_info (eh_id_int, script_header, script_domain, script_path) "
                         "VALUES (?, ?, ?, ?)",
                         id, e.ScriptHeader.Raw, e.ScriptHeader.Domain, e.ScriptHeader.Path);
        if (!r) return core::Fail(OperationError("insert", "script_info", r.error()));
    }
    return core::Ok();
}

}  // namespace

core::Status RepoImpl::saveGrouped(const core::Context& ctx, Email& e) {
    auto h = writeDB();
    if (!h) return core::Fail(core::Wrap(h.error(), "failed to init transaction"));
    auto stage = db::sql::GroupCommit::Stage::Work;
    // The work captures ctx and e by reference, so it must not run after Run has returned. On
    // failure, stage tells how far the group got.
    auto st = (*h)->Group().Run(
        ctx, [&](db::sql::Tx& tx) { return insertRows(tx, ctx, e, logger_); }, &stage);
    if (st) return core::Ok();
    auto err = db::sql::DescribeGroupFailure(stage, st.error(), "failed to init transaction");
    // Committed but maybe not durable: the caller tells it apart, and the cause stays reachable.
    if (stage == db::sql::GroupCommit::Stage::Sync)
        return core::Fail(core::Error::WithCauseText(ErrSavedNotDurable, st.error(), err.Message()));
    return core::Fail(err);
}

core::Result<bool> RepoImpl::IsIndexed(const std::string& id) {
    // A failed lookup is returned as an error and not as false, so the caller cannot mistake it
    // for an e-mail that is not indexed.
    auto found = VQ_TRY(IndexedEmailIDs(db_, {id}));
    return !found.empty();
}

core::Status RepoImpl::DeleteByEmailId(const std::string& id) {
    if (!IsUUIDText(id)) return core::Fail(ErrWrongEmailID);

    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kDeleteOneTimeout);
    // Declared before the handle and the transaction, so it is destroyed after them: the
    // transaction ends before its context is cancelled.
    CancelOnExit guard{cancel};

    auto h = writeDB();
    if (!h) return core::Fail(core::Wrap(h.error(), "failed to init transaction"));
    auto tx = (*h)->Begin(ctx, db::sql::TxLock::Immediate);
    if (!tx) return core::Fail(core::Wrap(tx.error(), "failed to init transaction"));

    // An id without a row is no error: the delete matches nothing, and the file is still removed
    // after the commit.
    if (auto r = tx->Exec(ctx, "DELETE FROM eh WHERE email_id = ?", id); !r)
        return core::Fail(OperationError("delete", "eh", r.error()));
    if (auto r = tx->Commit(); !r) return core::Fail(core::Wrap(r.error(), "failed to commit transaction"));
    return removeFiles({id});
}

core::Status RepoImpl::DeleteBatch(const core::Context& parent, const std::vector<LightEmail>& emails) {
    auto [ctx, cancel] = core::Context::WithTimeout(parent, kDeleteBatchTimeout);
    CancelOnExit guard{cancel};

    auto h = writeDB();
    if (!h) return core::Fail(core::Wrap(h.error(), "failed to start transaction"));
    auto tx = (*h)->Begin(ctx, db::sql::TxLock::Immediate);
    if (!tx) return core::Fail(core::Wrap(tx.error(), "failed to start transaction"));

    std::vector<std::string> ids;
    ids.reserve(emails.size());
    {
        auto stmt = tx->Prepare(ctx, "DELETE FROM eh WHERE email_id = ?");
        if (!stmt) return core::Fail(core::Wrap(stmt.error(), "failed to prepare delete statement"));
        for (const auto& e : emails) {
            // The first failure returns before the commit and before removeFiles, so no file has
            // been touched by then.
            if (auto r = stmt->Exec(ctx, e.EmailID); !r) return core::Fail(OperationError("delete", "eh", r.error()));
            ids.push_back(e.EmailID);
        }
    }  // the statement is closed before the commit

    if (auto r = tx->Commit(); !r) return core::Fail(core::Wrap(r.error(), "failed to commit transaction"));
    return removeFiles(ids);
}

// Runs only once the rows' deletion is committed, whatever became of the caller's context: an
// e-mail is never listed without its file, and a file left here (or by a crash before this
// ran) names no row, so the cleaner's orphan sweep takes it.
core::Status RepoImpl::removeFiles(const std::vector<std::string>& ids) const {
    // A failed removal does not stop the loop. The first error becomes the cause, and the messages
    // of all failures go into the text: two failures "x" and "y" give "failed to remove email
    // file: x; y". An empty list succeeds.
    std::vector<std::string> failed;
    std::optional<core::Error> first;
    for (const auto& id : ids) {
        if (auto r = files_->Remove(id); !r) {
            if (!first) first = r.error();
            failed.push_back(r.error().Message());
        }
    }
    if (!first) return core::Ok();
    return core::Fail(core::Error::WithCauseText(ErrFilesLeft, *first,
                                                 "failed to remove email file: " + join(failed, "; ")));
}

}  // namespace vq::models::repo::email
