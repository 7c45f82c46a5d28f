-- +goose Up
CREATE TABLE IF NOT EXISTS so_sync (
    id INT PRIMARY KEY,
    action_name VARCHAR(255),
    timestamp TIMESTAMP DEFAULT (strftime('%s', 'now')),
    UNIQUE (action_name)
);
