-- +goose Up
-- Existing rows take 'sender'.
ALTER TABLE so_white_black_list ADD COLUMN who VARCHAR(16) NOT NULL DEFAULT 'sender';
CREATE INDEX IF NOT EXISTS so_wbl_who ON so_white_black_list (who);
