-- +goose Up
-- A release claims its e-mail here before the hand-over to the mail server, so that no other
-- release, in this process or another one on the same database, hands it over as well. The
-- claim names its owner (the process and the releaser in it) so that the claim of a process
-- that died can be taken over; delivered = 1 marks an e-mail the mail server has taken, which
-- is never handed over again, only removed. The row goes with the e-mail's.
CREATE TABLE IF NOT EXISTS release_claims (
    eh_id_int INTEGER NOT NULL UNIQUE,
    delivered INT NOT NULL DEFAULT 0,
    owner_host VARCHAR(255) NOT NULL,
    owner_pid INT NOT NULL,
    owner_start INT NOT NULL,
    owner_instance VARCHAR(255) NOT NULL,
    claimed_at INT NOT NULL,
    FOREIGN KEY (eh_id_int) REFERENCES eh (id_int) ON DELETE CASCADE
);

