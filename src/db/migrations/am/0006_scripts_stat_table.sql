-- +goose Up
CREATE TABLE IF NOT EXISTS script_message_tracking (
    mta_id TEXT,
    script_name TEXT NOT NULL,
    account_name VARCHAR(255) NOT NULL,
    spam INT DEFAULT 0,
    ham INT DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_tracking_script_name ON script_message_tracking (script_name);
CREATE INDEX IF NOT EXISTS idx_tracking_created_at ON script_message_tracking (created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_script_mta ON script_message_tracking (script_name, mta_id);
