-- +goose Up
-- Every verdict sums an object's counts of the last hour or two: with the counts in the index
-- the sums read the index alone instead of looking up each row in the table. The new index
-- serves every lookup of the two it replaces (an object's rows, newest or oldest first), so
-- an insert still updates two indexes, not three.
CREATE INDEX IF NOT EXISTS so_stats_so_id_ts_counts_idx ON so_stats (so_id, timestamp, ham_count, spam_count);
DROP INDEX IF EXISTS idx_so_stats_so_id_timestamp;
DROP INDEX IF EXISTS so_stat_so_id_idx;
