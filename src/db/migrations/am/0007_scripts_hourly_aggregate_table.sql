-- +goose Up
CREATE TABLE IF NOT EXISTS script_message_tracking_hourly (
    datetime DATETIME NOT NULL,
    account_name VARCHAR(255) NOT NULL,
    script_name TEXT NOT NULL,
    ham_count INTEGER DEFAULT 0,
    spam_count INTEGER DEFAULT 0,
    pushed INTEGER DEFAULT 0
);
