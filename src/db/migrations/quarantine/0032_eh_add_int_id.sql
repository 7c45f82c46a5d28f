-- +goose Up
-- eh gets an integer key, numbered in the order of the old rows; email_id stays as a plain
-- column. The tables that refer to eh by email_id are moved to the new key by the next migration.
CREATE TABLE eh_new (
    id_int INTEGER PRIMARY KEY AUTOINCREMENT,
    email_id VARCHAR(255),
    size_bytes INT NOT NULL,
    received_date INT NOT NULL,
    subject TEXT,
    reasons VARCHAR(255) NOT NULL DEFAULT 'not provided',
    direction INT NOT NULL DEFAULT 0 CHECK (direction >= 0 AND direction <= 2)
);

-- A NULL from an older shape must not stop the copy: it takes the column's neutral value.
INSERT INTO eh_new (email_id, size_bytes, received_date, subject, reasons, direction)
SELECT email_id, COALESCE(size_bytes, 0), COALESCE(received_date, 0), subject,
       COALESCE(reasons, 'not provided'), COALESCE(direction, 0)
FROM eh
ORDER BY rowid;

DROP TABLE eh;
ALTER TABLE eh_new RENAME TO eh;

CREATE INDEX IF NOT EXISTS eh_id_idx ON eh (email_id);
CREATE INDEX IF NOT EXISTS eh_rcv_date_idx ON eh (received_date);
CREATE INDEX IF NOT EXISTS eh_spam_reasons_idx ON eh (reasons);
