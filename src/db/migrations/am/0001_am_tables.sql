-- +goose Up
-- Sender objects refer to each other by their text ids; there are no foreign keys here.
CREATE TABLE IF NOT EXISTS so_accounts (
    id VARCHAR(255) PRIMARY KEY,
    account_name VARCHAR(255),
    limits INTEGER DEFAULT -1,
    UNIQUE (account_name)
);
CREATE INDEX IF NOT EXISTS so_accounts_name_idx ON so_accounts (account_name);

CREATE TABLE IF NOT EXISTS so_domains (
    id VARCHAR(255) PRIMARY KEY,
    account_id VARCHAR(255),
    domain_name VARCHAR(255),
    limits INTEGER DEFAULT -1,
    UNIQUE (domain_name)
);
CREATE INDEX IF NOT EXISTS so_domains_name_idx ON so_domains (domain_name);
CREATE INDEX IF NOT EXISTS so_domains_acc_id_idx ON so_domains (account_id);

CREATE TABLE IF NOT EXISTS so_sender_emails (
    id VARCHAR(255) PRIMARY KEY,
    account_id VARCHAR(255),
    domain_id VARCHAR(255),
    sender_email VARCHAR(255),
    limits INTEGER DEFAULT -1,
    UNIQUE (sender_email)
);
CREATE INDEX IF NOT EXISTS so_emails_name_idx ON so_sender_emails (sender_email);
CREATE INDEX IF NOT EXISTS so_emails_acc_id_idx ON so_sender_emails (account_id);
CREATE INDEX IF NOT EXISTS so_emails_domain_id_idx ON so_sender_emails (domain_id);

CREATE TABLE IF NOT EXISTS so_scripts (
    id VARCHAR(255) PRIMARY KEY,
    account_id VARCHAR(255),
    script_name VARCHAR(255),
    limits INTEGER DEFAULT -1,
    UNIQUE (script_name, account_id)
);
CREATE INDEX IF NOT EXISTS so_scripts_name_ids ON so_scripts (script_name);
CREATE INDEX IF NOT EXISTS so_scripts_acc_id_idx ON so_scripts (account_id);

CREATE TABLE IF NOT EXISTS so_stats (
    id INTEGER PRIMARY KEY,
    so_id VARCHAR(255) NOT NULL,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now')),
    ham_count INTEGER DEFAULT 0,
    spam_count INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS so_stat_ts_idx ON so_stats (timestamp);
CREATE INDEX IF NOT EXISTS so_stat_so_id_idx ON so_stats (so_id);

CREATE TABLE IF NOT EXISTS so_server_settings (
    id INTEGER PRIMARY KEY,
    updated TIMESTAMP DEFAULT (strftime('%s', 'now')),
    account_limit INTEGER,
    domain_limit INTEGER,
    sender_email_limit INTEGER,
    script_limit INTEGER,
    limit_mode INTEGER DEFAULT 1
);
INSERT INTO so_server_settings (id, account_limit, domain_limit, sender_email_limit, script_limit)
SELECT 0, 0, 0, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM so_server_settings WHERE id = 0);

CREATE TABLE IF NOT EXISTS so_rate_limited (
    so_id VARCHAR(255) NOT NULL,
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now')),
    UNIQUE (so_id)
);

CREATE TABLE IF NOT EXISTS so_white_black_list (
    id INTEGER PRIMARY KEY,
    so_type VARCHAR(32) CHECK (so_type in ('account', 'domain', 'script', 'sender_email')),
    so_name VARCHAR(255) NOT NULL,
    expiration_date TIMESTAMP DEFAULT (strftime('%s', '2030-01-01 00:00:00')),
    list_type INTEGER CHECK(list_type IN (1, 2)) NOT NULL
);
CREATE INDEX IF NOT EXISTS so_wbl_so_type ON so_white_black_list (so_type);
CREATE INDEX IF NOT EXISTS so_wbl_so_name ON so_white_black_list (so_name);
CREATE INDEX IF NOT EXISTS so_wbl_list_type ON so_white_black_list (list_type);
CREATE INDEX IF NOT EXISTS so_wbl_expiration_date ON so_white_black_list (expiration_date);
