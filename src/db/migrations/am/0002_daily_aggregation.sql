-- +goose Up
-- Counts per sender object and UTC day.

CREATE TABLE IF NOT EXISTS so_accounts_stat_daily (
    id VARCHAR(255) NOT NULL,
    day DATE NOT NULL,
    ham_count_by_senders INTEGER DEFAULT 0,
    spam_count_by_senders INTEGER DEFAULT 0,
    ham_count_by_recipients INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);
CREATE INDEX IF NOT EXISTS so_accounts_stat_daily_id ON so_accounts_stat_daily (id);

CREATE TABLE IF NOT EXISTS so_domains_stat_daily (
    id VARCHAR(255) NOT NULL,
    day DATE NOT NULL,
    ham_count_by_senders INTEGER DEFAULT 0,
    spam_count_by_senders INTEGER DEFAULT 0,
    ham_count_by_recipients INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);
CREATE INDEX IF NOT EXISTS so_domains_stat_daily_id ON so_domains_stat_daily (id);

CREATE TABLE IF NOT EXISTS so_scripts_stat_daily (
    id VARCHAR(255) NOT NULL,
    day DATE NOT NULL,
    ham_count_by_senders INTEGER DEFAULT 0,
    spam_count_by_senders INTEGER DEFAULT 0,
    ham_count_by_recipients INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);
CREATE INDEX IF NOT EXISTS so_scripts_stat_daily_id ON so_scripts_stat_daily (id);

CREATE TABLE IF NOT EXISTS so_sender_emails_stat_daily (
    id VARCHAR(255) NOT NULL,
    day DATE NOT NULL,
    ham_count_by_senders INTEGER DEFAULT 0,
    spam_count_by_senders INTEGER DEFAULT 0,
    ham_count_by_recipients INTEGER DEFAULT 0,
    spam_count_by_recipients INTEGER DEFAULT 0,
    UNIQUE (id, day)
);
CREATE INDEX IF NOT EXISTS so_sender_emails_stat_daily_id ON so_sender_emails_stat_daily (id);
