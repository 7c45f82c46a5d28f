-- +goose Up
ALTER TABLE eh DROP COLUMN smtp_auth;
ALTER TABLE eh DROP COLUMN smtp_helo;
ALTER TABLE eh DROP COLUMN remote_client_ip;
ALTER TABLE eh DROP COLUMN remote_client_hostname;
