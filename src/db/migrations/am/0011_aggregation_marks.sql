-- +goose Up
-- What the aggregation jobs leave for every process on the database to read:
-- - daily_version moves on with every transaction that changes the daily rows, so that a
--   process that caches them learns of a fold made by another process at its next read;
-- - kept_from, kept_to and kept_upto_id name the raw rows a fold has counted in the hourly
--   and daily rows but kept for the rate window (those stamped in [kept_from, kept_to) with an
--   id up to kept_upto_id); a later fold leaves them out, and counts a row committed after it.
CREATE TABLE IF NOT EXISTS so_aggregation_marks (
    name VARCHAR(64) PRIMARY KEY,
    value INTEGER NOT NULL DEFAULT 0
);
-- A database upgraded in the first hour of a day after its midnight fold (yesterday has its
-- daily rows) still holds yesterday's hour 23 raw, already in those rows: they are marked as
-- the midnight fold now marks them.
INSERT OR IGNORE INTO so_aggregation_marks (name, value) VALUES
    ('daily_version', 0),
    ('kept_from', CAST(strftime('%s', 'now', 'start of day') AS INTEGER) - 3600),
    ('kept_to', CAST(strftime('%s', 'now', 'start of day') AS INTEGER)),
    ('kept_upto_id', CASE WHEN EXISTS (SELECT 1 FROM so_accounts_stat_daily WHERE day = date('now', '-1 day'))
                          THEN (SELECT COALESCE(MAX(id), 0) FROM so_stats) ELSE 0 END);
