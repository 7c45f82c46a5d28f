-- +goose Up
DROP INDEX IF EXISTS ast_name_idx;
DROP TABLE IF EXISTS ast;
