-- +goose Up
-- The tables of an e-mail move from email_id to eh's integer key. Rows whose email_id names
-- no e-mail are not carried over. Foreign keys are off while migrations run, so dropping and
-- renaming keeps the rows of the tables that refer to the rebuilt ones.
DROP INDEX IF EXISTS eh_spam_reasons_idx;

-- er: one row per e-mail, its recipients joined by ",".
CREATE TABLE er_new (
    eh_id_int INTEGER NOT NULL UNIQUE,
    recipients VARCHAR(2048),
    FOREIGN KEY (eh_id_int) REFERENCES eh (id_int) ON DELETE CASCADE
);
INSERT INTO er_new (eh_id_int, recipients)
SELECT id_int, group_concat(recipient, ',')
FROM (SELECT eh.id_int AS id_int, er.recipient AS recipient
      FROM er JOIN eh ON eh.email_id = er.email_id
      ORDER BY eh.id_int, er.rowid)
GROUP BY id_int;
DROP TABLE er;
ALTER TABLE er_new RENAME TO er;
CREATE INDEX IF NOT EXISTS er_id_idx ON er (eh_id_int);

CREATE TABLE es_new (
    eh_id_int INTEGER NOT NULL UNIQUE,
    sender VARCHAR(255),
    FOREIGN KEY (eh_id_int) REFERENCES eh (id_int) ON DELETE CASCADE
);
INSERT INTO es_new (eh_id_int, sender)
SELECT eh.id_int, es.sender FROM es JOIN eh ON eh.email_id = es.email_id ORDER BY es.rowid;
DROP TABLE es;
ALTER TABLE es_new RENAME TO es;
CREATE INDEX IF NOT EXISTS es_id_idx ON es (eh_id_int);
CREATE INDEX IF NOT EXISTS es_sender_idx ON es (sender);

CREATE TABLE ea_new (
    eh_id_int INTEGER NOT NULL UNIQUE,
    account_name VARCHAR(255),
    FOREIGN KEY (eh_id_int) REFERENCES eh (id_int) ON DELETE CASCADE
);
INSERT INTO ea_new (eh_id_int, account_name)
SELECT eh.id_int, ea.account_name FROM ea JOIN eh ON eh.email_id = ea.email_id ORDER BY ea.rowid;
DROP TABLE ea;
ALTER TABLE ea_new RENAME TO ea;
CREATE INDEX IF NOT EXISTS ea_id_idx ON ea (eh_id_int);
CREATE INDEX IF NOT EXISTS ea_account_idx ON ea (account_name);

-- Attachments: any number per e-mail.
CREATE TABLE at_new (
    eh_id_int INTEGER NOT NULL,
    name VARCHAR(255),
    content_type VARCHAR(255),
    size INT,
    FOREIGN KEY (eh_id_int) REFERENCES eh (id_int) ON DELETE CASCADE
);
INSERT INTO at_new (eh_id_int, name, content_type, size)
SELECT eh.id_int, at.name, at.content_type, at.size FROM at JOIN eh ON eh.email_id = at.email_id ORDER BY at.rowid;
DROP TABLE at;
ALTER TABLE at_new RENAME TO at;
CREATE INDEX IF NOT EXISTS at_id_idx ON at (eh_id_int);

CREATE TABLE script_info_new (
    eh_id_int INTEGER NOT NULL UNIQUE,
    script_header VARCHAR(255),
    script_domain VARCHAR(255),
    script_path VARCHAR(255),
    FOREIGN KEY (eh_id_int) REFERENCES eh (id_int) ON DELETE CASCADE
);
INSERT INTO script_info_new (eh_id_int, script_header, script_domain, script_path)
SELECT eh.id_int, s.script_header, s.script_domain, s.script_path
FROM script_info s JOIN eh ON eh.email_id = s.email_id ORDER BY s.rowid;
DROP TABLE script_info;
ALTER TABLE script_info_new RENAME TO script_info;
CREATE INDEX IF NOT EXISTS script_info_id_idx ON script_info (eh_id_int);

-- al: every column NOT NULL; a NULL left by an older shape takes the column's default, or
-- the copy would fail and the service would never start.
CREATE TABLE al_new (
    account_name VARCHAR(255) PRIMARY KEY,
    limit_bytes INT NOT NULL DEFAULT -1,
    releases_limit INT NOT NULL DEFAULT -1,
    incoming_filtration_enabled INT NOT NULL DEFAULT -1,
    used_bytes_out INT NOT NULL DEFAULT 0,
    used_bytes_in INT NOT NULL DEFAULT 0
);
INSERT INTO al_new (account_name, limit_bytes, releases_limit, incoming_filtration_enabled, used_bytes_out, used_bytes_in)
SELECT account_name, COALESCE(limit_bytes, -1), COALESCE(releases_limit, -1),
       COALESCE(incoming_filtration_enabled, -1), COALESCE(used_bytes_out, 0), COALESCE(used_bytes_in, 0)
FROM al
ORDER BY rowid;
DROP TABLE al;
ALTER TABLE al_new RENAME TO al;
