-- +goose Up
-- Incoming mail is no longer kept: its e-mails go with all their rows (foreign keys are off
-- while migrations run, so each table is cleared by name). Their message files are removed
-- after this migration has committed.
DELETE FROM es WHERE eh_id_int IN (SELECT id_int FROM eh WHERE direction = 2);
DELETE FROM er WHERE eh_id_int IN (SELECT id_int FROM eh WHERE direction = 2);
DELETE FROM ea WHERE eh_id_int IN (SELECT id_int FROM eh WHERE direction = 2);
DELETE FROM at WHERE eh_id_int IN (SELECT id_int FROM eh WHERE direction = 2);
DELETE FROM script_info WHERE eh_id_int IN (SELECT id_int FROM eh WHERE direction = 2);
DELETE FROM eh WHERE direction = 2;

-- eh without direction; every row keeps its id_int.
CREATE TABLE eh_new (
    id_int INTEGER PRIMARY KEY AUTOINCREMENT,
    email_id VARCHAR(255),
    size_bytes INT NOT NULL,
    received_date INT NOT NULL,
    subject TEXT,
    reasons VARCHAR(255) NOT NULL DEFAULT 'not provided'
);
INSERT INTO eh_new (id_int, email_id, size_bytes, received_date, subject, reasons)
SELECT id_int, email_id, COALESCE(size_bytes, 0), COALESCE(received_date, 0), subject, COALESCE(reasons, 'not provided')
FROM eh
ORDER BY id_int;
-- The counter goes on from the old table's, so an id once given is never given again.
UPDATE sqlite_sequence SET seq = max(seq, (SELECT seq FROM sqlite_sequence WHERE name = 'eh'))
WHERE name = 'eh_new' AND EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'eh');
INSERT INTO sqlite_sequence (name, seq)
SELECT 'eh_new', seq FROM sqlite_sequence
WHERE name = 'eh' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'eh_new');
DROP TABLE eh;
ALTER TABLE eh_new RENAME TO eh;
CREATE INDEX IF NOT EXISTS eh_id_int_idx ON eh (id_int);
CREATE INDEX IF NOT EXISTS eh_email_id_idx ON eh (email_id);
CREATE INDEX IF NOT EXISTS eh_rcv_date_idx ON eh (received_date);

-- al without used_bytes_in.
CREATE TABLE al_new (
    account_name VARCHAR(255) PRIMARY KEY,
    limit_bytes INT NOT NULL DEFAULT -1,
    releases_limit INT NOT NULL DEFAULT -1,
    incoming_filtration_enabled INT NOT NULL DEFAULT -1,
    used_bytes_out INT NOT NULL DEFAULT 0
);
INSERT INTO al_new (account_name, limit_bytes, releases_limit, incoming_filtration_enabled, used_bytes_out)
SELECT account_name, COALESCE(limit_bytes, -1), COALESCE(releases_limit, -1),
       COALESCE(incoming_filtration_enabled, -1), COALESCE(used_bytes_out, 0)
FROM al
ORDER BY rowid;
DROP TABLE al;
ALTER TABLE al_new RENAME TO al;
CREATE INDEX IF NOT EXISTS al_name_idx ON al (account_name);
