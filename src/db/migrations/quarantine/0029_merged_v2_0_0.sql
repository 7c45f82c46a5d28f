-- +goose Up
-- The schema of release 2.0.0 in one step. Every table is created only when missing, so a
-- database that went through the earlier single migrations passes through unchanged.
CREATE TABLE IF NOT EXISTS eh (
    email_id VARCHAR(255) PRIMARY KEY,
    received_date INT NOT NULL,
    subject TEXT,
    size_bytes INT NOT NULL,
    reasons VARCHAR(255) NOT NULL DEFAULT 'not provided',
    smtp_auth VARCHAR(255) NOT NULL DEFAULT '',
    smtp_helo VARCHAR(255) NOT NULL DEFAULT '',
    remote_client_ip VARCHAR(255) NOT NULL DEFAULT '',
    remote_client_hostname VARCHAR(255) NOT NULL DEFAULT '',
    direction INT NOT NULL DEFAULT 0 CHECK (direction >= 0 AND direction <= 2)
);
CREATE INDEX IF NOT EXISTS eh_id_idx ON eh (email_id);
CREATE INDEX IF NOT EXISTS eh_rcv_date_idx ON eh (received_date);
CREATE INDEX IF NOT EXISTS eh_spam_reasons_idx ON eh (reasons);

CREATE TABLE IF NOT EXISTS es (
    email_id VARCHAR(255) NOT NULL UNIQUE,
    sender VARCHAR(255),
    FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS es_id_idx ON es (email_id);
CREATE INDEX IF NOT EXISTS es_sender_idx ON es (sender);

-- One row per recipient.
CREATE TABLE IF NOT EXISTS er (
    email_id VARCHAR(255) NOT NULL,
    recipient VARCHAR(255),
    FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS er_id_idx ON er (email_id);
CREATE INDEX IF NOT EXISTS er_rcpt_idx ON er (recipient);

CREATE TABLE IF NOT EXISTS ea (
    email_id VARCHAR(255) NOT NULL UNIQUE,
    account_name VARCHAR(255),
    FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS ea_id_idx ON ea (email_id);
CREATE INDEX IF NOT EXISTS ea_account_idx ON ea (account_name);

CREATE TABLE IF NOT EXISTS at (
    email_id VARCHAR(255) NOT NULL,
    name VARCHAR(255),
    content_type VARCHAR(255),
    size INT,
    FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS at_email_id_idx ON at (email_id);

CREATE TABLE IF NOT EXISTS al (
    account_name VARCHAR(255) PRIMARY KEY,
    limit_bytes INT DEFAULT -1,
    releases_limit INT DEFAULT -1,
    incoming_filtration_enabled INT DEFAULT -1,
    used_bytes_out INT,
    used_bytes_in INT NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS ast (
    account_name VARCHAR(255),
    state INT
);
CREATE INDEX IF NOT EXISTS ast_name_idx ON ast (account_name);

CREATE TABLE IF NOT EXISTS releases_stats (
    account_name VARCHAR(255),
    release_time TIMESTAMP DEFAULT (strftime('%s', 'now')),
    FOREIGN KEY (account_name) REFERENCES al (account_name) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS releases_stats_account_name ON releases_stats (account_name);

CREATE TABLE IF NOT EXISTS script_info (
    email_id VARCHAR(255) PRIMARY KEY,
    script_header VARCHAR(255),
    script_domain VARCHAR(255),
    script_path VARCHAR(255),
    FOREIGN KEY (email_id) REFERENCES eh (email_id) ON DELETE CASCADE
);

-- SERIAL is no INTEGER: SQLite gives the column no values of its own and rows leave it NULL.
CREATE TABLE IF NOT EXISTS incoming_statistics (
    id SERIAL PRIMARY KEY,
    account_name VARCHAR(255) NOT NULL,
    domain_name VARCHAR(255) NOT NULL,
    reject INT NOT NULL,
    no_action INT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS account_default_settings (
    setting VARCHAR(255) CHECK(setting IN ('limit_bytes', 'releases_limit', 'incoming_filtration_enabled')) UNIQUE NOT NULL,
    int_value INTEGER NOT NULL,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now'))
);

INSERT OR IGNORE INTO account_default_settings (setting, int_value) VALUES ('limit_bytes', 104857600);
INSERT OR IGNORE INTO account_default_settings (setting, int_value) VALUES ('releases_limit', 5);
INSERT OR IGNORE INTO account_default_settings (setting, int_value) VALUES ('incoming_filtration_enabled', 1);
