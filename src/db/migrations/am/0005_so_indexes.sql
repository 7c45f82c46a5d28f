-- +goose Up
CREATE INDEX IF NOT EXISTS idx_so_stats_so_id_timestamp ON so_stats (so_id, timestamp DESC);
