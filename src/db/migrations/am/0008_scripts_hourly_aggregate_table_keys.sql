-- +goose Up
CREATE UNIQUE INDEX IF NOT EXISTS idx_script_tracking_hourly_unique
    ON script_message_tracking_hourly (datetime, account_name, script_name);
