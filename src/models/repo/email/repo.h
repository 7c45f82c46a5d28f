// The e-mail repository: the index of quarantined mail in the quarantine database, and the
// stored message files that go with its rows (through a MessageStore). Writes use the
// database's single write connection, searches its read-only pool. RepoImpl holds no mutable
// state; every operation may be called from any thread, and any number of repositories may
// share the databases.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "db/db.h"
#include "db/sql/value.h"
#include "instr/log/log.h"
#include "models/repo/email/email.h"
#include "models/repo/email/message_store.h"

namespace vq::models::repo::email {

extern const core::Error ErrWrongEmailID;         // "wrong email ID"
extern const core::Error ErrSearchParamsIsEmpty;  // "search params is empty"
// A search whose values would need more statement parameters than SQLite takes at once.
extern const core::Error ErrTooManySearchValues;  // "too many values to search for"
// A save whose rows are committed, but whose commit could not be made durable: the rows are
// there (and the e-mail's file must stay) but may not survive a power cut.
extern const core::Error ErrSavedNotDurable;  // "rows committed, log not synced"
// A delete whose rows are committed, but one or more of whose message files could not be
// removed: the e-mails are out of the quarantine, and the files left name no row (the
// cleaner's orphan sweep removes them once it can).
extern const core::Error ErrFilesLeft;  // "rows deleted, message file left"
// A store transaction that had already ended before its work did (its context was cut): what
// a save its caller gave up on ends with.
extern const core::Error& ErrTxEnded;

class Repo {
public:
    virtual ~Repo() = default;
    // Deletes the e-mails' rows in one transaction (deadline 300 s on top of ctx), and once it
    // is committed their files. A failure before the commit keeps every row and every file; a
    // file that cannot be removed after it fails the call with ErrFilesLeft (its text names
    // each such file), the rows being gone.
    virtual core::Status DeleteBatch(const core::Context& ctx, const std::vector<LightEmail>& emails) = 0;
    // Deletes one e-mail's rows under a 60 s deadline of its own, then its file, as DeleteBatch
    // does; id must be a UUID text.
    virtual core::Status DeleteByEmailId(const std::string& id) = 0;
    // Checks and completes the record (an empty ID gets a new UUID, left in the record) and
    // writes its rows. The caller files the message first: a failed save leaves its file for the
    // caller to remove. Success means the rows are committed. A failure matching
    // ErrSavedNotDurable leaves them committed.
    virtual core::Status Save(const core::Context& ctx, Email& email) = 0;
    // Whether the index holds the e-mail's row; the start-up clean-up of unfinished saves asks.
    virtual core::Result<bool> IsIndexed(const std::string& id) {
        SearchParams p;
        p.EmailIDs = {id};
        auto found = VQ_TRY(Search(core::Context::Background(), &p));
        return !found.Items.empty();
    }
    // Full records; normalises *params (prepare). A null params fails with ErrSearchParamsIsEmpty.
    // The statements run on ctx: when it ends (its caller went away, or its deadline passed)
    // the search ends with its error (core::ErrCanceled or core::ErrDeadlineExceeded), within
    // moments even inside the match of one row, and its connection goes back to the pool. The
    // service's own searches (a release's, a delete's) pass Background: no end of their own.
    virtual core::Result<SearchResp> Search(const core::Context& ctx, SearchParams* params) = 0;
    // Id, account and size; the same rules. For the cleaner, an account's delete and the
    // `release` command: without a deadline of its own and without a caller's context.
    virtual core::Result<SearchLightResp> SearchLight(SearchParams* params) = 0;
};

// Saves that wait for the write connection are committed together through the write database's
// group commit (db/sql/group_commit.h): each e-mail's rows in a savepoint
// of their own, one commit for the group, so one bad message never fails the others. Every
// caller returns only once its own rows are committed (or have failed).
class RepoImpl : public Repo {
public:
    // The message files of the store (the one store of the storage root, shared with every other
    // component that files or removes them; required), the index through db.
    RepoImpl(std::shared_ptr<MessageStore> files, db::Handles db);

    core::Status DeleteBatch(const core::Context& ctx, const std::vector<LightEmail>& emails) override;
    core::Status DeleteByEmailId(const std::string& id) override;
    core::Status Save(const core::Context& ctx, Email& email) override;
    core::Result<SearchResp> Search(const core::Context& ctx, SearchParams* params) override;
    core::Result<SearchLightResp> SearchLight(SearchParams* params) override;
    core::Result<bool> IsIndexed(const std::string& id) override;

    const std::string& StorageRoot() const { return files_->Root(); }
    // Saves queued for the next group, not yet taken by a leader (tests use it to line a group up).
    size_t WaitingSaves() const;

private:
    core::Status saveGrouped(const core::Context& ctx, Email& e);
    // The files of e-mails whose rows are deleted; each is tried.
    core::Status removeFiles(const std::vector<std::string>& ids) const;

    core::Result<int64_t> count(const core::Context& ctx, const std::string& sql,
                                const std::vector<db::sql::Arg>& args) const;
    // The total of a search without filters (the full one's joins, or the light one's); joined
    // is its count statement, run when the tables' own numbers do not settle it.
    core::Result<int64_t> countUnfiltered(const core::Context& ctx, bool light, const std::string& joined) const;

    core::Result<std::shared_ptr<db::sql::DB>> writeDB() const;
    core::Result<std::shared_ptr<db::sql::DB>> readDB() const;

    std::shared_ptr<MessageStore> files_;
    db::Handles db_;
    instr::log::Logger logger_;
};

// A repository over the store's message files and the index through db.
std::shared_ptr<Repo> NewRepo(std::shared_ptr<MessageStore> files, db::Handles db);

// The most values one statement may carry: the SQLite library's own limit, read once (every
// connection of the service keeps the default). Longer id lists are searched in parts.
size_t MaxStatementValues();

// The checks of Save, in its order: an empty ID gets a new UUID; an e-mail the index cannot hold
// fails with the reason. Callers that must do work before Save run it first.
core::Status ValidateForSave(Email& e);

// True for a UUID in its 36-character text form (hex digits in groups of 8-4-4-4-12).
bool IsUUIDText(std::string_view id);
// A new random (version 4) UUID in its lower-case text form.
std::string NewUUIDText();

}  // namespace vq::models::repo::email
